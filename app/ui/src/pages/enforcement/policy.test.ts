import { describe, expect, it, vi } from "vitest";
import { CATEGORIES, canSave, editorReducer, initialEditorState, savePolicy, settingsToSave, shownAction, type EditorEvent, type EditorState } from "./policy";

const keys = [
  "credential_access",
  "data_exfiltration",
  "privilege_escalation",
  "prompt_injection",
  "supply_chain",
  "excessive_agency",
  "output_handling",
  "memory_poisoning",
  "tool_misuse",
  "rogue_agent",
  "system_prompt_leakage",
  "mcp_tool_poisoning",
  "harmful_content",
];

const run = (s: EditorState, ...events: EditorEvent[]) => events.reduce(editorReducer, s);

describe("enforcement editor", () => {
  it("starts with every category and the default on observe, Save disabled", () => {
    const s = initialEditorState();
    expect(CATEGORIES.map((c) => c.key)).toEqual(keys);
    expect(s.defaultAction).toBe("observe");
    expect(keys.map((k) => shownAction(s, k))).toEqual(keys.map(() => "observe"));
    expect(canSave(s)).toBe(false);
  });

  it("writes the pattern codes with an en dash", () => {
    expect(CATEGORIES.find((c) => c.key === "prompt_injection")?.codes).toBe("P1\u2013P5");
    expect(CATEGORIES.find((c) => c.key === "supply_chain")?.codes).toBe("SC1\u2013SC6");
    expect(CATEGORIES.find((c) => c.key === "credential_access")?.codes).toBe("PE3, E2");
  });

  it("Block default then Alert on credential_access saves 12 block and one alert", () => {
    const s = run(initialEditorState(), { type: "default", action: "block" }, { type: "category", key: "credential_access", action: "alert" });
    const sent = settingsToSave(s);
    expect(sent.default_action).toBe("block");
    expect(sent.categories.credential_access).toBe("alert");
    expect(Object.values(sent.categories).filter((a) => a === "block").length).toBe(12);
    expect(JSON.stringify(sent)).toMatch(/^\{"default_action":"block","categories":\{"credential_access":"alert","data_exfiltration":"block"/);
    expect(canSave(s)).toBe(true);
  });

  it("choosing the action a category already has still counts as a change", () => {
    expect(canSave(run(initialEditorState(), { type: "category", key: "tool_misuse", action: "observe" }))).toBe(true);
  });

  it("takes the store's policy over, dirty false; a default overwrites only present entries", () => {
    let s = run(initialEditorState(), { type: "category", key: "rogue_agent", action: "block" });
    s = run(s, { type: "take-over", settings: { default_action: "alert", categories: { credential_access: "block", tool_misuse: "" } } });
    expect(s.dirty).toBe(false);
    expect(shownAction(s, "credential_access")).toBe("block");
    expect(shownAction(s, "tool_misuse")).toBe("alert"); // empty entry shows the default
    expect(shownAction(s, "rogue_agent")).toBe("alert"); // missing entry shows the default
    s = run(s, { type: "default", action: "observe" });
    expect(s.categoryActions).toEqual({ credential_access: "observe", tool_misuse: "observe" });
  });

  it("survives categories null and values that are not texts", () => {
    for (const settings of [null, 5, { default_action: 3, categories: null }, { categories: [1, 2] }, { default_action: "block", categories: { credential_access: 7, x: { a: 1 } } }]) {
      const s = run(initialEditorState(), { type: "take-over", settings });
      for (const k of keys) expect(typeof shownAction(s, k)).toBe("string");
    }
    const s = run(initialEditorState(), { type: "take-over", settings: { default_action: "block", categories: { credential_access: 7 } } });
    expect(shownAction(s, "credential_access")).toBe("block");
  });
});

describe("saving", () => {
  const flow = async (update: () => Promise<unknown>, start: EditorState) => {
    let state = start;
    const toasts: unknown[] = [];
    const updateEnforcement = vi.fn(update);
    await savePolicy(state, { updateEnforcement, showToast: (t) => toasts.push(t), dispatch: (e) => (state = editorReducer(state, e)) });
    return { state, toasts, updateEnforcement };
  };

  it("success: toast, dirty cleared, Save disabled", async () => {
    const start = run(initialEditorState(), { type: "default", action: "block" });
    const { state, toasts, updateEnforcement } = await flow(async () => undefined, start);
    expect(updateEnforcement).toHaveBeenCalledWith(settingsToSave(start));
    expect(toasts).toEqual([{ variant: "success", title: "Enforcement policy saved", description: "Per-category enforcement settings updated." }]);
    expect(state.dirty).toBe(false);
    expect(state.saving).toBe(false);
    expect(canSave(state)).toBe(false);
  });

  it("failure: Update failed, choices and dirty kept", async () => {
    const start = run(initialEditorState(), { type: "category", key: "supply_chain", action: "alert" });
    const { state, toasts } = await flow(async () => {
      throw new Error("Failed to save enforcement config");
    }, start);
    expect(toasts).toEqual([{ variant: "error", title: "Update failed", description: "Could not save enforcement policy." }]);
    expect(state.dirty).toBe(true);
    expect(state.saving).toBe(false);
    expect(shownAction(state, "supply_chain")).toBe("alert");
  });

  it("does nothing while not dirty or while saving", async () => {
    expect((await flow(async () => undefined, initialEditorState())).updateEnforcement).not.toHaveBeenCalled();
    const saving = run(initialEditorState(), { type: "default", action: "alert" }, { type: "saving", saving: true });
    expect((await flow(async () => undefined, saving)).updateEnforcement).not.toHaveBeenCalled();
  });
});
