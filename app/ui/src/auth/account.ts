// What the sign-in screen and the store use of the hosted account service.
import { accountClient, type AccountError, type AccountUser } from "../account";

export interface AccountAnswer {
  error: AccountError | null;
  user: AccountUser | null;
}

export async function signIn(email: string, password: string): Promise<AccountAnswer> {
  const r = await accountClient.signInWithPassword(email, password);
  return { error: r.error, user: r.data?.user ?? null };
}

export async function signUp(email: string, password: string): Promise<AccountAnswer> {
  const r = await accountClient.signUp(email, password);
  return { error: r.error, user: r.data?.user ?? null };
}

export async function resetPassword(email: string): Promise<{ error: AccountError | null }> {
  const r = await accountClient.resetPasswordForEmail(email);
  return { error: r.error };
}

export async function getSession(): Promise<{ user: AccountUser } | null> {
  return accountClient.getSession();
}

export function onChange(fn: (session: { user: AccountUser } | null) => void): () => void {
  return accountClient.onChange(fn);
}

export function signOut(): Promise<void> {
  return accountClient.signOut();
}
