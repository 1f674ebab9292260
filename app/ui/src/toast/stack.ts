// The one notification stack of the front end: newest first, at most five, each closing itself
// after its duration unless that is 0.
export type ToastVariant = "success" | "error" | "warning" | "info";

export interface Toast {
  id: string;
  variant: ToastVariant;
  title: string;
  description?: string;
  /** Milliseconds; 0 keeps the notification until it is closed. */
  duration: number;
}

export type ToastInput = Omit<Toast, "id" | "duration"> & { duration?: number };

const MAX_TOASTS = 5;
const DEFAULT_DURATION_MS = 5000;

let counter = 0;
let stack: Toast[] = [];
const listeners = new Set<(toasts: Toast[]) => void>();

function publish() {
  for (const fn of listeners) fn(stack);
}

export function showToast(input: ToastInput): void {
  counter += 1;
  const duration = input.duration ?? (input.variant === "error" ? 0 : DEFAULT_DURATION_MS);
  const toast: Toast = { ...input, id: `toast-${counter}`, duration };
  stack = [toast, ...stack].slice(0, MAX_TOASTS);
  publish();
  if (duration > 0) setTimeout(() => dismissToast(toast.id), duration);
}

/** Removes a notification; one already closed or pushed out is left alone. */
export function dismissToast(id: string): void {
  if (!stack.some((t) => t.id === id)) return;
  stack = stack.filter((t) => t.id !== id);
  publish();
}

export function getToasts(): Toast[] {
  return stack;
}

/** Tells `fn` of every change of the stack; answers the unsubscribe function. */
export function subscribeToasts(fn: (toasts: Toast[]) => void): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}
