// The hosted account service's settings, taken from the build's environment: HV_ACCOUNT_URL (the
// project address), HV_ACCOUNT_KEY (its public client key) and HV_ACCOUNT_REDIRECT (where its
// confirmation and reset e-mails lead). An unset or malformed value falls back to the maker's own.
export interface AccountBuildSettings {
  url: string;
  key: string;
  redirectTo: string;
}

export const DEFAULT_ACCOUNT_URL = "https://auth.halvorin.security";
export const DEFAULT_ACCOUNT_REDIRECT = "https://halvorin.security/";

function httpUrl(v: string | undefined): string {
  if (!v) return "";
  try {
    const u = new URL(v);
    return u.protocol === "https:" || u.protocol === "http:" ? v : "";
  } catch {
    return "";
  }
}

export function accountBuildSettings(env: Record<string, string | undefined>): AccountBuildSettings {
  return {
    url: httpUrl(env.HV_ACCOUNT_URL) || DEFAULT_ACCOUNT_URL,
    key: env.HV_ACCOUNT_KEY ?? "",
    redirectTo: httpUrl(env.HV_ACCOUNT_REDIRECT) || DEFAULT_ACCOUNT_REDIRECT,
  };
}
