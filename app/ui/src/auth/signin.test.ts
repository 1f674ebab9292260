import { describe, expect, it, vi } from "vitest";
import { initialSignIn, submitForm, switchedTo, type SignInDeps, type SignInState } from "./signin";

function run(state: Partial<SignInState>, deps: Partial<SignInDeps> = {}) {
  let s: SignInState = { ...initialSignIn, error: "old", notice: "old", ...state };
  const busy: boolean[] = [];
  const d: SignInDeps = {
    signIn: vi.fn(async () => ({ error: null, user: { id: "u1", email: "a@example.com" } })),
    signUp: vi.fn(async () => ({ error: null, user: null })),
    resetPassword: vi.fn(async () => ({ error: null })),
    setUser: vi.fn(),
    ...deps,
  };
  const done = submitForm(s, (p) => {
    s = { ...s, ...p };
    if ("busy" in p) busy.push(p.busy!);
  }, d);
  return { done: done.then(() => s), deps: d, busy };
}

const fail = (message: string) => async () => ({ error: { message }, user: null });
const offline = async () => {
  throw new TypeError("Failed to fetch");
};

describe("sign in", () => {
  it("with an empty password says so and sends nothing", async () => {
    const r = run({ email: "a@example.com" });
    expect(await r.done).toMatchObject({ error: "Please enter your email and password.", notice: "", busy: false });
    expect(r.deps.signIn).not.toHaveBeenCalled();
  });

  it.each([
    ["Invalid login credentials", "Invalid email or password. Please try again."],
    ["Email not confirmed", "Email not confirmed"],
    ["invalid login credentials", "invalid login credentials"],
  ])("the service's %j reads %j", async (message, shown) => {
    const r = run({ email: "a@example.com", password: "pw" }, { signIn: fail(message) });
    expect(await r.done).toMatchObject({ error: shown, busy: false, email: "a@example.com" });
    expect(r.deps.setUser).not.toHaveBeenCalled();
  });

  it("signs the user in; an account without e-mail gets the empty text", async () => {
    const r = run({ email: "a@example.com", password: "pw" }, { signIn: vi.fn(async () => ({ error: null, user: { id: "u9", email: null } })) });
    await r.done;
    expect(r.deps.signIn).toHaveBeenCalledWith("a@example.com", "pw");
    expect(r.deps.setUser).toHaveBeenCalledWith({ email: "", userId: "u9" });
    expect(r.busy).toEqual([true, false]);
  });
});

describe("sign up", () => {
  it.each([
    [{ email: "a@b.c", password: "abcde", confirm: "abcde" }, "Password must be at least 6 characters."],
    [{ email: "a@b.c", password: "abcdef", confirm: "abcdeg" }, "Passwords do not match."],
    [{ email: "a@b.c", password: "abcdef", confirm: "" }, "Please fill in all fields."],
    [{ email: "", password: "abc", confirm: "abcdef" }, "Please fill in all fields."],
  ])("%j is refused with %j", async (fields, error) => {
    const r = run({ mode: "signup", ...fields });
    expect(await r.done).toMatchObject({ error, mode: "signup" });
    expect(r.deps.signUp).not.toHaveBeenCalled();
  });

  it("a six-character password passes; success returns to sign-in with the e-mail and signs nobody in", async () => {
    const r = run({ mode: "signup", email: "a@b.c", password: "abcdef", confirm: "abcdef" });
    expect(await r.done).toMatchObject({
      mode: "signin",
      email: "a@b.c",
      password: "",
      confirm: "",
      error: "",
      notice: "Check your email for a confirmation link, then sign in.",
      busy: false,
    });
    expect(r.deps.signUp).toHaveBeenCalledWith("a@b.c", "abcdef");
    expect(r.deps.setUser).not.toHaveBeenCalled();
  });

  it.each([
    ["User already registered", "An account with this email already exists. Try signing in instead."],
    ["Signup is disabled", "Signup is disabled"],
  ])("the service's %j reads %j", async (message, shown) => {
    const r = run({ mode: "signup", email: "a@b.c", password: "abcdef", confirm: "abcdef" }, { signUp: fail(message) });
    expect(await r.done).toMatchObject({ error: shown, mode: "signup", password: "abcdef" });
  });
});

describe("reset password", () => {
  it("needs the e-mail", async () => {
    const r = run({ mode: "forgot" });
    expect(await r.done).toMatchObject({ error: "Please enter your email address." });
    expect(r.deps.resetPassword).not.toHaveBeenCalled();
  });

  it("success returns to sign-in with the notice", async () => {
    const r = run({ mode: "forgot", email: "a@b.c", password: "kept" });
    expect(await r.done).toMatchObject({
      mode: "signin",
      password: "kept",
      notice: "If an account exists with that email, you will receive a password reset link.",
    });
    expect(r.deps.resetPassword).toHaveBeenCalledWith("a@b.c");
  });

  it("shows the service's message as it came", async () => {
    const r = run({ mode: "forgot", email: "a@b.c" }, { resetPassword: async () => ({ error: { message: "For security purposes, wait" } }) });
    expect(await r.done).toMatchObject({ error: "For security purposes, wait", mode: "forgot" });
  });
});

describe("network down", () => {
  it.each([
    [{ mode: "signin", email: "a@b.c", password: "pw" }],
    [{ mode: "signup", email: "a@b.c", password: "abcdef", confirm: "abcdef" }],
    [{ mode: "forgot", email: "a@b.c" }],
  ] as const)("%j shows the unreachable text and is usable again", async (fields) => {
    const r = run(fields, { signIn: offline, signUp: offline, resetPassword: offline });
    expect(await r.done).toMatchObject({
      error: "Could not reach authentication servers. Check your connection.",
      busy: false,
      email: "a@b.c",
      mode: fields.mode,
    });
    expect(r.busy).toEqual([true, false]);
  });
});

it("switching forms clears the passwords and both notices and keeps the e-mail", () => {
  const s: SignInState = { ...initialSignIn, email: "a@b.c", password: "pw", confirm: "pw", error: "e", notice: "n", showPassword: true };
  const forgot = { ...s, ...switchedTo("forgot") };
  const back = { ...forgot, ...switchedTo("signin") };
  expect(back).toEqual({ ...initialSignIn, email: "a@b.c", showPassword: true });
});
