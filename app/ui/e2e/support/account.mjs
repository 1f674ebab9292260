// The hosted account service as the browser suites fake it: its address (the build's default),
// a stored session that starts the page signed in, and a route handler for its REST calls.
export const ACCOUNT_ORIGIN = "https://auth.halvorin.security";
export const SESSION_KEY = "hv_account_session";
export const TEST_USER = { id: "5b7e2c1a-0f4d-4c3e-9a8b-1d2e3f405162", email: "operator@example.com" };

// A session that stays valid for the whole run (it ends in 2100).
export function storedSession(user = TEST_USER, expiresAt = 4102444800) {
  return { access_token: "test-access-token", refresh_token: "test-refresh-token", expires_at: expiresAt, user };
}

// openApp's `prepare`: the page starts with `session` kept in its local storage.
export function withSession(session = storedSession()) {
  return (context) =>
    context.addInitScript(
      ([key, value]) => {
        try {
          localStorage.setItem(key, value);
        } catch {
          /* storage disabled */
        }
      },
      [SESSION_KEY, JSON.stringify(session)],
    );
}

// openApp's `external` for the account host: `answer({op, body, url})` gives {status, body},
// {abort: reason}, {hang: true} (never answered) or nothing (404). `op` is "token?grant_type=password",
// "signup", "recover", "logout" or "token?grant_type=refresh_token". Calls are recorded in `calls`.
export function accountHost(answer) {
  const calls = [];
  const external = async (route, url) => {
    if (url.origin !== ACCOUNT_ORIGIN) return false;
    const op = url.pathname.replace(/^\/auth\/v1\//, "") + (url.searchParams.has("grant_type") ? `?grant_type=${url.searchParams.get("grant_type")}` : "");
    let body = null;
    try {
      body = JSON.parse(route.request().postData() ?? "null");
    } catch {
      /* not JSON */
    }
    const call = { op, body, url: url.href, headers: route.request().headers() };
    calls.push(call);
    const r = (await answer(call)) ?? { status: 404, body: { msg: "not found" } };
    if (r.hang) return true;
    if (r.abort) await route.abort(r.abort);
    else
      await route.fulfill({
        status: r.status ?? 200,
        contentType: r.contentType ?? "application/json",
        body: typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? {}),
      });
    return true;
  };
  return { external, calls };
}

// Joins several `external` handlers: the first that takes a request answers it.
export function externals(...handlers) {
  return async (route, url) => {
    for (const h of handlers) if (h && (await h(route, url))) return true;
    return false;
  };
}
