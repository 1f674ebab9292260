import { describe, expect, it, vi } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";

vi.mock("../../bridge", () => ({ daemonFetch: async () => ({ ok: false, json: async () => null }) }));
vi.mock("../../toast", () => ({ showToast: () => {} }));

import { FileAccessPage, FileAccessView } from "./FileAccessPage";
import { editorReducer, initialState, type EditorEvent } from "./rules";

const draw = (...events: EditorEvent[]) =>
  renderToStaticMarkup(<FileAccessView state={events.reduce((s, e) => editorReducer(s, e), initialState())} dispatch={() => {}} onSave={() => {}} />);

describe("File Access page", () => {
  it("shows only the loading text at first", () => {
    const html = renderToStaticMarkup(<FileAccessPage />);
    expect(html).toContain("Loading file access rules...");
    expect(html).not.toContain("File Access Control");
  });

  it("empty editor after a failed load", () => {
    const html = draw({ type: "load-failed" });
    expect(html).toContain("File Access Control");
    expect(html).toContain("0 paths protected, 0 custom rules active");
    expect(html).toContain("No custom rules defined");
    expect(html).toContain('<code class="font-mono">~/.config/*</code>)');
    expect(html).not.toContain("Active Template Rules");
    expect(html.match(/data-template="/g)?.length).toBe(4);
  });

  it("a switched-on template shows its chips and lists its rules; Block Directory its field", () => {
    const html = draw({ type: "load-failed" }, { type: "template", id: "credentials", on: true }, { type: "template", id: "blockdir", on: true }, { type: "add-rule" });
    expect(html).toContain("6 paths protected, 1 custom rule active");
    expect(html).toContain('data-template="credentials" data-on="true"');
    expect(html).toContain("Directory to block");
    expect(html).toContain('value="~/projects"');
    expect(html).toContain('placeholder="/home/user/my-project"');
    expect(html).toContain('placeholder="e.g. ~/.config/secrets/*"');
    expect(html).toContain("Active Template Rules");
    expect(html).toContain("Block: all files in directory");
    expect(html.match(/data-template-rule/g)?.length).toBe(5);
    expect(html.match(/data-custom-rule/g)?.length).toBe(1);
  });
});
