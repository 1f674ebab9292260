// The sign-in screen's state and what its three forms do, apart from how they look.
import type { AccountAnswer } from "./account";
import type { User } from "../store/types";

export type SignInMode = "signin" | "signup" | "forgot";

export interface SignInState {
  mode: SignInMode;
  email: string;
  password: string;
  confirm: string;
  showPassword: boolean;
  busy: boolean;
  error: string;
  notice: string;
}

export const initialSignIn: SignInState = {
  mode: "signin",
  email: "",
  password: "",
  confirm: "",
  showPassword: false,
  busy: false,
  error: "",
  notice: "",
};

export const TEXT = {
  missingCredentials: "Please enter your email and password.",
  missingFields: "Please fill in all fields.",
  shortPassword: "Password must be at least 6 characters.",
  mismatch: "Passwords do not match.",
  missingEmail: "Please enter your email address.",
  invalidCredentials: "Invalid email or password. Please try again.",
  accountExists: "An account with this email already exists. Try signing in instead.",
  unreachable: "Could not reach authentication servers. Check your connection.",
  confirmationSent: "Check your email for a confirmation link, then sign in.",
  resetSent: "If an account exists with that email, you will receive a password reset link.",
} as const;

export const MIN_PASSWORD_LENGTH = 6;

export interface SignInDeps {
  signIn(email: string, password: string): Promise<AccountAnswer>;
  signUp(email: string, password: string): Promise<AccountAnswer>;
  resetPassword(email: string): Promise<{ error: { message: string } | null }>;
  setUser(user: User): void;
}

type Patch = (p: Partial<SignInState>) => void;

/** Switching forms keeps only the e-mail address. */
export function switchedTo(mode: SignInMode): Partial<SignInState> {
  return { mode, error: "", notice: "", password: "", confirm: "" };
}

// Characters as the user sees them (a surrogate pair counts once).
const length = (s: string) => Array.from(s).length;

async function asking(patch: Patch, run: () => Promise<void>) {
  patch({ busy: true });
  try {
    await run();
  } catch {
    patch({ error: TEXT.unreachable });
  } finally {
    patch({ busy: false });
  }
}

/** Runs the form of `s.mode` with the values of `s`, reporting every change through `patch`. */
export async function submitForm(s: SignInState, patch: Patch, deps: SignInDeps): Promise<void> {
  patch({ error: "", notice: "" });
  if (s.mode === "signin") {
    if (!s.email || !s.password) return patch({ error: TEXT.missingCredentials });
    await asking(patch, async () => {
      const r = await deps.signIn(s.email, s.password);
      if (r.error) {
        const message = r.error.message === "Invalid login credentials" ? TEXT.invalidCredentials : r.error.message;
        patch({ error: message });
      } else if (r.user) {
        deps.setUser({ email: r.user.email ?? "", userId: r.user.id });
      }
    });
  } else if (s.mode === "signup") {
    if (!s.email || !s.password || !s.confirm) return patch({ error: TEXT.missingFields });
    if (length(s.password) < MIN_PASSWORD_LENGTH) return patch({ error: TEXT.shortPassword });
    if (s.password !== s.confirm) return patch({ error: TEXT.mismatch });
    await asking(patch, async () => {
      const r = await deps.signUp(s.email, s.password);
      if (r.error) {
        patch({ error: r.error.message.includes("already registered") ? TEXT.accountExists : r.error.message });
      } else {
        patch({ notice: TEXT.confirmationSent, mode: "signin", password: "", confirm: "" });
      }
    });
  } else {
    if (!s.email) return patch({ error: TEXT.missingEmail });
    await asking(patch, async () => {
      const r = await deps.resetPassword(s.email);
      if (r.error) patch({ error: r.error.message });
      else patch({ notice: TEXT.resetSent, mode: "signin" });
    });
  }
}
