import { useSyncExternalStore } from "react";
import { CheckCircle2, Info, TriangleAlert, X, XCircle, type LucideIcon } from "lucide-react";
import { dismissToast, getToasts, subscribeToasts, type ToastVariant } from "./stack";

export const toastLook: Record<ToastVariant, { background: string; border: string; color: string; icon: LucideIcon }> = {
  success: { background: "#dcfce7", border: "#bbf7d0", color: "#15803d", icon: CheckCircle2 },
  error: { background: "#fee2e2", border: "#fecaca", color: "#991b1b", icon: XCircle },
  warning: { background: "#fef3c7", border: "#fde68a", color: "#92400e", icon: TriangleAlert },
  info: { background: "#eff6ff", border: "#bfdbfe", color: "#1e40af", icon: Info },
};

export function ToastContainer() {
  const toasts = useSyncExternalStore(subscribeToasts, getToasts, getToasts);
  if (toasts.length === 0) return null;
  return (
    <div className="fixed right-4 top-4 z-[100] flex flex-col gap-2" style={{ width: 360 }} role="region" aria-label="Notifications">
      {toasts.map((t) => {
        const look = toastLook[t.variant] ?? toastLook.info;
        const Icon = look.icon;
        return (
          <div
            key={t.id}
            data-toast-id={t.id}
            role={t.variant === "error" ? "alert" : "status"}
            className="flex items-start gap-3 rounded-lg border p-3 shadow-md"
            style={{ background: look.background, borderColor: look.border, color: look.color }}
          >
            <Icon className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
            <div className="min-w-0 flex-1">
              <p className="text-sm font-semibold">{t.title}</p>
              {t.description ? <p className="mt-0.5 text-sm opacity-90">{t.description}</p> : null}
            </div>
            <button
              type="button"
              className="shrink-0 rounded p-0.5 opacity-70 hover:opacity-100"
              aria-label="Close"
              onClick={() => dismissToast(t.id)}
            >
              <X className="h-4 w-4" aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
