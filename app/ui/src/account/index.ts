// The one hosted account client of the front end, created when it loads.
import { AccountClient, type AccountStorage } from "./client";
import { accountSettings } from "./settings";

export { AccountClient, SESSION_STORAGE_KEY } from "./client";
export type { AccountError, AccountResult, AccountSession, AccountSettings, AccountUser } from "./client";

// The page's local storage, reached at first use rather than while the front end starts: the first
// reach can wait on the browser, and nothing reads the session before the first check. A missing
// storage keeps nothing; one that throws throws at the use, where the client catches it.
function localStore(): AccountStorage {
  const storage = () => (typeof localStorage === "undefined" ? null : localStorage);
  return {
    getItem: (key) => storage()?.getItem(key) ?? null,
    setItem: (key, value) => storage()?.setItem(key, value),
    removeItem: (key) => storage()?.removeItem(key),
  };
}

export const accountClient = new AccountClient(accountSettings, localStore());
