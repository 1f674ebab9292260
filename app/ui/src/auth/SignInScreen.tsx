import { useState, type FormEvent, type ReactNode } from "react";
import { Check, Eye, EyeOff, Loader2, Lock, Mail } from "lucide-react";
import mark from "../assets/halvorin-icon.svg";
import { Button } from "../components/ui/button";
import { useUiStore } from "../store";
import { cn } from "../lib/cn";
import * as account from "./account";
import { initialSignIn, submitForm, switchedTo, type SignInDeps, type SignInMode, type SignInState } from "./signin";

const TITLES: Record<SignInMode, [string, string]> = {
  signin: ["Sign in", "Continue to your Halvorin Security dashboard"],
  signup: ["Create account", "Get started with Halvorin Security"],
  forgot: ["Reset password", "Enter your email to receive a reset link"],
};

const SAMPLE_EMAIL = "you@example.com";

function BrandPanel() {
  return (
    <div
      data-testid="brand-panel"
      className="hidden w-1/2 flex-col justify-between border-r p-12 lg:flex"
      style={{
        background:
          "linear-gradient(135deg, color-mix(in srgb, var(--primary) 20%, transparent), color-mix(in srgb, var(--primary) 10%, transparent), var(--background))",
      }}
    >
      <div className="flex items-center gap-3">
        <img src={mark} alt="" className="h-8 w-8" />
        <span className="text-xl font-semibold">Halvorin Security</span>
      </div>
      <div className="max-w-lg">
        <h1 className="text-4xl font-semibold leading-tight tracking-tight">
          AI-native security
          <br />
          for AI agents.
        </h1>
        <p className="mt-4 text-muted-foreground">
          Protect your systems from malicious skills, prompt injections, and credential theft — intercepted at the
          kernel level before any damage is done.
        </p>
        <ul className="mt-8 space-y-3 text-sm">
          {["Kernel-level file & network interception", "Real-time threat detection with AI analysis", "DLP — stop credential exfiltration cold"].map((line) => (
            <li key={line} className="flex items-center gap-2">
              <Check className="h-4 w-4 text-primary" aria-hidden="true" />
              {line}
            </li>
          ))}
        </ul>
      </div>
      <div />
    </div>
  );
}

function GoogleMark() {
  return (
    <svg viewBox="0 0 24 24" className="h-4 w-4" aria-hidden="true">
      <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92a5.06 5.06 0 0 1-2.2 3.32v2.77h3.57c2.08-1.92 3.27-4.74 3.27-8.1z" />
      <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84A11 11 0 0 0 12 23z" />
      <path fill="#FBBC05" d="M5.84 14.1A6.6 6.6 0 0 1 5.5 12c0-.73.13-1.44.34-2.1V7.06H2.18A11 11 0 0 0 1 12c0 1.77.43 3.45 1.18 4.94l3.66-2.84z" />
      <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15C17.45 2.09 14.97 1 12 1A11 11 0 0 0 2.18 7.06l3.66 2.84C6.71 7.31 9.14 5.38 12 5.38z" />
    </svg>
  );
}

interface FieldProps {
  id: string;
  label: string;
  type: "email" | "password";
  value: string;
  placeholder: string;
  autoComplete: string;
  autoFocus?: boolean;
  show?: boolean;
  onChange: (v: string) => void;
  aside?: ReactNode;
  toggle?: ReactNode;
}

function Field({ id, label, type, value, placeholder, autoComplete, autoFocus, show, onChange, aside, toggle }: FieldProps) {
  const Icon = type === "email" ? Mail : Lock;
  return (
    <div className="space-y-1.5">
      <div className="flex items-center justify-between">
        <label htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        {aside}
      </div>
      <div className="relative">
        <Icon className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden="true" />
        <input
          id={id}
          name={id}
          type={type === "password" && show ? "text" : type}
          value={value}
          placeholder={placeholder}
          autoComplete={autoComplete}
          autoFocus={autoFocus}
          onChange={(e) => onChange(e.target.value)}
          className={cn(
            "h-10 w-full rounded-md border border-input bg-card pl-9 text-sm outline-none focus:ring-1 focus:ring-ring",
            toggle ? "pr-10" : "pr-3",
          )}
        />
        {toggle}
      </div>
    </div>
  );
}

export interface SignInScreenProps {
  /** The account operations (the hosted service unless a caller gives its own). */
  deps?: Omit<SignInDeps, "setUser">;
}

export function SignInScreen({ deps }: SignInScreenProps = {}) {
  const setUser = useUiStore((s) => s.setUser);
  const [s, setState] = useState<SignInState>(initialSignIn);
  const patch = (p: Partial<SignInState>) => setState((prev) => ({ ...prev, ...p }));
  const go = (mode: SignInMode) => patch(switchedTo(mode));
  const ops = deps ?? account;

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (s.busy) return;
    void submitForm(s, patch, { signIn: ops.signIn, signUp: ops.signUp, resetPassword: ops.resetPassword, setUser });
  };

  const toggle = (
    <button
      type="button"
      tabIndex={-1}
      aria-label={s.showPassword ? "Hide password" : "Show password"}
      onClick={() => patch({ showPassword: !s.showPassword })}
      className="absolute right-3 top-1/2 -translate-y-1/2 text-muted-foreground hover:text-foreground"
    >
      {s.showPassword ? <EyeOff className="h-4 w-4" aria-hidden="true" /> : <Eye className="h-4 w-4" aria-hidden="true" />}
    </button>
  );
  const email = (id: string) => (
    <Field id={id} label="Email" type="email" value={s.email} placeholder={SAMPLE_EMAIL} autoComplete="email" autoFocus onChange={(v) => patch({ email: v })} />
  );
  const [title, subtitle] = TITLES[s.mode];
  const submitLabel = s.mode === "signin" ? "Sign in" : s.mode === "signup" ? "Create account" : "Send reset link";

  return (
    <div className="flex min-h-screen w-full bg-background">
      <BrandPanel />
      <div className="flex flex-1 items-center justify-center p-6">
        <div className="w-full max-w-[24rem]">
          <div className="mb-8 flex items-center gap-2 lg:hidden" data-testid="small-brand">
            <img src={mark} alt="" className="h-7 w-7" />
            <span className="text-lg font-semibold">Halvorin Security</span>
          </div>
          <h2 className="text-2xl font-semibold tracking-tight">{title}</h2>
          <p className="mt-1 text-sm text-muted-foreground">{subtitle}</p>

          {s.notice ? (
            <div role="status" data-testid="notice" className="mt-6 rounded-md border border-green-200 bg-green-50 px-3 py-2 text-sm text-green-800">
              {s.notice}
            </div>
          ) : null}
          {s.error ? (
            <div role="alert" data-testid="error" className="mt-6 rounded-md border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-800">
              {s.error}
            </div>
          ) : null}

          <form key={s.mode} noValidate onSubmit={onSubmit} className="mt-6 space-y-4">
            {s.mode === "signin" ? (
              <>
                {email("email")}
                <Field
                  id="password"
                  label="Password"
                  type="password"
                  value={s.password}
                  placeholder="Enter your password"
                  autoComplete="current-password"
                  show={s.showPassword}
                  onChange={(v) => patch({ password: v })}
                  toggle={toggle}
                  aside={
                    <button type="button" className="text-xs text-primary hover:underline" onClick={() => go("forgot")}>
                      Forgot password?
                    </button>
                  }
                />
              </>
            ) : s.mode === "signup" ? (
              <>
                {email("signup-email")}
                <Field id="signup-password" label="Password" type="password" value={s.password} placeholder="At least 6 characters" autoComplete="new-password" show={s.showPassword} onChange={(v) => patch({ password: v })} toggle={toggle} />
                <Field id="confirm-password" label="Confirm password" type="password" value={s.confirm} placeholder="Re-enter your password" autoComplete="new-password" show={s.showPassword} onChange={(v) => patch({ confirm: v })} />
              </>
            ) : (
              email("reset-email")
            )}
            <Button type="submit" className="w-full" disabled={s.busy}>
              {s.busy ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" /> : null}
              {submitLabel}
            </Button>
            {s.mode === "forgot" ? (
              <button type="button" className="w-full text-center text-sm text-primary hover:underline" onClick={() => go("signin")}>
                Back to sign in
              </button>
            ) : null}
          </form>

          {s.mode !== "forgot" ? (
            <>
              <div className="my-6 flex items-center gap-3 text-xs text-muted-foreground">
                <div className="h-px flex-1 bg-border" />
                or
                <div className="h-px flex-1 bg-border" />
              </div>
              <Button variant="outline" className="w-full opacity-60" disabled>
                <GoogleMark />
                Continue with Google
                <span className="rounded bg-muted px-1.5 py-0.5 text-[10px] font-medium text-muted-foreground">Coming soon</span>
              </Button>
              <p className="mt-6 text-center text-sm text-muted-foreground">
                {s.mode === "signin" ? "Don't have an account?" : "Already have an account?"}{" "}
                <button type="button" className="font-medium text-primary hover:underline" onClick={() => go(s.mode === "signin" ? "signup" : "signin")}>
                  {s.mode === "signin" ? "Create an account" : "Sign in"}
                </button>
              </p>
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}
