// The cloud analysis service's base address (the threat dialog's Investigate posts to it + "/investigate"),
// taken from the build's environment as HV_CLOUD_URL. An unset or malformed value falls back to the maker's own.
export const DEFAULT_CLOUD_URL = "https://cloud.halvorin.security/api";

export function cloudApiBase(env: Record<string, string | undefined>): string {
  const v = env.HV_CLOUD_URL;
  if (v) {
    try {
      const u = new URL(v);
      if (u.protocol === "https:" || u.protocol === "http:") return v.replace(/\/+$/, "");
    } catch {
      /* malformed: the default */
    }
  }
  return DEFAULT_CLOUD_URL;
}
