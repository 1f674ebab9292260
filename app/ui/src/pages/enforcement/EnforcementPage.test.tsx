import { describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";

const store = { enforcement: null as unknown, fetchEnforcement: async () => {}, updateEnforcement: async () => {} };
vi.mock("../../store", () => ({ useUiStore: (sel: (s: unknown) => unknown) => sel(store) }));
vi.mock("../../toast", () => ({ showToast: () => {} }));

import { EnforcementPage, EnforcementView } from "./EnforcementPage";
import { editorReducer, initialEditorState } from "./policy";

describe("Enforcement page", () => {
  it("shows 13 cards on Observe, the legend, and a disabled Save", () => {
    const html = renderToStaticMarkup(<EnforcementPage />);
    expect(html).toContain("Enforcement Policy");
    expect(html).toContain("Configure how Halvorin responds to each threat category");
    expect(html.match(/data-category="/g)?.length).toBe(13);
    expect(html.match(/data-action="observe"/g)?.length).toBe(13);
    expect(html).toContain("Applies to all categories. Override individually below.");
    expect(html).toContain(" — Monitor only — log events");
    expect(html).toContain(" — Block at kernel level");
    expect(html).toMatch(/<button type="button" class="[^"]*" disabled="">.*Save Policy<\/button>/);
    expect(html).toContain("P1–P5");
  });

  it("shows the store's copy from an earlier visit at once", () => {
    store.enforcement = { default_action: "alert", categories: { rogue_agent: "block" } };
    const html = renderToStaticMarkup(<EnforcementPage />);
    store.enforcement = null;
    expect(html).toContain('data-category="rogue_agent" data-action="block"');
    expect(html.match(/data-action="alert"/g)?.length).toBe(12);
  });

  it("draws the chosen action of each card and Saving... while saving", () => {
    let s = editorReducer(initialEditorState(), { type: "default", action: "block" });
    s = editorReducer(s, { type: "category", key: "credential_access", action: "alert" });
    let html = renderToStaticMarkup(<EnforcementView state={s} dispatch={() => {}} onSave={() => {}} />);
    expect(html.match(/data-action="block"/g)?.length).toBe(12);
    expect(html).toContain('data-category="credential_access" data-action="alert"');
    expect(html).not.toMatch(/disabled="">.*Save Policy/);
    s = editorReducer(s, { type: "saving", saving: true });
    html = renderToStaticMarkup(<EnforcementView state={s} dispatch={() => {}} onSave={() => {}} />);
    expect(html).toContain("Saving...");
  });
});
