import { describe, expect, it, vi } from "vitest";
import { AccountClient, SESSION_STORAGE_KEY, type AccountStorage } from "./client";

const settings = { url: "https://acct.example.com/", key: "pk", redirectTo: "https://halvorin.example/" };

function memory(): AccountStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k) };
}

const throwing: AccountStorage = {
  getItem: () => { throw new Error("denied"); },
  setItem: () => { throw new Error("denied"); },
  removeItem: () => { throw new Error("denied"); },
};

function host(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fetchFn = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return answer(url, init);
  });
  return { fetchFn, calls };
}

const NOW = 1_800_000_000_000;
const sessionBody = { access_token: "at", refresh_token: "rt", expires_in: 3600, user: { id: "u1", email: "a@example.com" } };

describe("AccountClient", () => {
  it("signs in with the password grant, keeps the session and tells listeners", async () => {
    const h = host(() => Response.json(sessionBody));
    const store = memory();
    const c = new AccountClient(settings, store, h.fetchFn, () => NOW);
    const seen = vi.fn();
    c.onChange(seen);
    const r = await c.signInWithPassword("a@example.com", "pw");
    expect(r.error).toBeNull();
    expect(r.data?.user).toEqual({ id: "u1", email: "a@example.com" });
    expect(h.calls[0].url).toBe("https://acct.example.com/auth/v1/token?grant_type=password");
    expect(h.calls[0].init.headers).toMatchObject({ apikey: "pk", "Content-Type": "application/json" });
    expect(JSON.parse(String(h.calls[0].init.body))).toEqual({ email: "a@example.com", password: "pw" });
    expect(seen).toHaveBeenCalledTimes(1);
    expect(JSON.parse(store.data.get(SESSION_STORAGE_KEY)!).expires_at).toBe(NOW / 1000 + 3600);
    expect((await c.getSession())?.user.id).toBe("u1");
  });

  it.each([
    [{ error: "invalid_grant", error_description: "Invalid login credentials" }, "Invalid login credentials"],
    [{ code: 400, msg: "User already registered" }, "User already registered"],
    [{ message: "rate limited" }, "rate limited"],
    [{}, "Request failed with status 400"],
  ])("answers the service's error %j as %j", async (body, message) => {
    const c = new AccountClient(settings, memory(), host(() => Response.json(body, { status: 400 })).fetchFn);
    expect(await c.signInWithPassword("a", "b")).toEqual({ data: null, error: { message, status: 400 } });
  });

  it("throws on an HTML page from the host, as for a network failure", async () => {
    const c = new AccountClient(settings, memory(), host(() => new Response("<html>Bad gateway</html>", { status: 502 })).fetchFn);
    await expect(c.signInWithPassword("a", "b")).rejects.toThrow();
    await expect(c.signUp("a", "b")).rejects.toThrow();
  });

  it("signs up and asks for a reset with the redirect address", async () => {
    const h = host(() => Response.json({ id: "u2", email: "n@example.com" }));
    const c = new AccountClient(settings, memory(), h.fetchFn);
    expect((await c.signUp("n@example.com", "abcdef")).data?.user).toEqual({ id: "u2", email: "n@example.com" });
    expect((await c.resetPasswordForEmail("n@example.com")).error).toBeNull();
    expect(h.calls.map((x) => x.url)).toEqual([
      "https://acct.example.com/auth/v1/signup?redirect_to=https%3A%2F%2Fhalvorin.example%2F",
      "https://acct.example.com/auth/v1/recover?redirect_to=https%3A%2F%2Fhalvorin.example%2F",
    ]);
    expect(await c.getSession()).toBeNull();
  });

  it("refreshes a kept session about to end, and drops it when the refresh is refused", async () => {
    const store = memory();
    store.data.set(SESSION_STORAGE_KEY, JSON.stringify({ ...sessionBody, expires_at: NOW / 1000 + 10 }));
    let refuse = false;
    const h = host(() => (refuse ? Response.json({ msg: "Invalid Refresh Token" }, { status: 400 }) : Response.json({ ...sessionBody, access_token: "at2" })));
    const c = new AccountClient(settings, store, h.fetchFn, () => NOW);
    expect((await c.getSession())?.access_token).toBe("at2");
    expect(h.calls[0].url).toBe("https://acct.example.com/auth/v1/token?grant_type=refresh_token");
    expect(JSON.parse(String(h.calls[0].init.body))).toEqual({ refresh_token: "rt" });

    const later = new AccountClient(settings, store, h.fetchFn, () => NOW + 7200_000);
    refuse = true;
    expect(await later.getSession()).toBeNull();
    expect(store.data.has(SESSION_STORAGE_KEY)).toBe(false);
  });

  it("ignores a stored session that cannot be read", async () => {
    const store = memory();
    store.data.set(SESSION_STORAGE_KEY, "{not json");
    expect(await new AccountClient(settings, store, host(() => Response.json({})).fetchFn).getSession()).toBeNull();
    store.data.set(SESSION_STORAGE_KEY, JSON.stringify({ access_token: 5, user: {} }));
    expect(await new AccountClient(settings, store, host(() => Response.json({})).fetchFn).getSession()).toBeNull();
  });

  it("lives with a storage that throws", async () => {
    const c = new AccountClient(settings, throwing, host(() => Response.json(sessionBody)).fetchFn, () => NOW);
    expect(await c.getSession()).toBeNull();
    await c.signInWithPassword("a", "b");
    expect((await c.getSession())?.user.id).toBe("u1");
  });

  it("signs out locally even when the service fails", async () => {
    const store = memory();
    let down = false;
    const h = host(() => {
      if (down) throw new TypeError("Failed to fetch");
      return Response.json(sessionBody);
    });
    const c = new AccountClient(settings, store, h.fetchFn, () => NOW);
    await c.signInWithPassword("a", "b");
    const seen = vi.fn();
    c.onChange(seen);
    down = true;
    await expect(c.signOut()).rejects.toThrow();
    expect(seen).toHaveBeenCalledWith(null);
    expect(await c.getSession()).toBeNull();
    expect(store.data.size).toBe(0);
    expect(h.calls.at(-1)?.init.headers).toMatchObject({ Authorization: "Bearer at" });
  });
});
