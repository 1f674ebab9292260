// The one hosted account client of the front end, created when it loads.
import { AccountClient, type AccountStorage } from "./client";
import { accountSettings } from "./settings";

export { AccountClient, SESSION_STORAGE_KEY } from "./client";
export type { AccountError, AccountResult, AccountSession, AccountSettings, AccountUser } from "./client";

function localStore(): AccountStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export const accountClient = new AccountClient(accountSettings, localStore());
