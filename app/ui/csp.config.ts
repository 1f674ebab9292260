// The page's content-security policy. The account and cloud addresses are build settings
// (HV_ACCOUNT_URL, HV_CLOUD_URL); only their origins enter the policy, and an unset or
// malformed address adds nothing.
export const DAEMON_ORIGIN = "http://127.0.0.1:7700";

function originOf(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    if (u.protocol !== "https:" && u.protocol !== "http:") return null;
    return u.origin;
  } catch {
    return null;
  }
}

export function contentSecurityPolicy(env: Record<string, string | undefined>): string {
  const connect = ["'self'", DAEMON_ORIGIN, originOf(env.HV_ACCOUNT_URL), originOf(env.HV_CLOUD_URL)]
    .filter((o): o is string => o !== null)
    .join(" ");
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self'",
    `connect-src ${connect}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}
