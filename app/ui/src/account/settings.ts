// The account service's settings, fixed when the front end is built (HV_ACCOUNT_URL, HV_ACCOUNT_KEY,
// HV_ACCOUNT_REDIRECT; see account.config.ts beside vite.config.ts).
import type { AccountSettings } from "./client";

declare const __HV_ACCOUNT__: AccountSettings | undefined;

export const accountSettings: AccountSettings =
  typeof __HV_ACCOUNT__ === "object" && __HV_ACCOUNT__ ? __HV_ACCOUNT__ : { url: "", key: "", redirectTo: "" };
