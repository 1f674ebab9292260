// Which component each page id shows. Every page but the account page is a placeholder until its
// own component is put in here (one line per page).
import type { ComponentType } from "react";
import { ProfilePage } from "../auth/ProfilePage";

export type PageId = "dashboard" | "sessions" | "threats" | "skills" | "graph" | "enforcement" | "file-access" | "profile";

export interface PageProps {
  /** Handed to the Overview page only (see resolvePage). */
  navigate?: (page: string) => void;
}

function placeholder(title: string): ComponentType<PageProps> {
  const Page = () => (
    <div className="p-6" data-testid="page-placeholder">
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
    </div>
  );
  Page.displayName = `${title.replace(/\W/g, "")}Placeholder`;
  return Page;
}

export const pageComponents: Record<PageId, ComponentType<PageProps>> = {
  dashboard: placeholder("Overview"),
  sessions: placeholder("Sessions"),
  threats: placeholder("Threats"),
  skills: placeholder("Agent Skills"),
  graph: placeholder("Provenance graph"),
  enforcement: placeholder("Enforcement"),
  "file-access": placeholder("File Access"),
  profile: ProfilePage,
};

/** The page a page id shows, and whether it is given the navigate function. */
export function resolvePage(id: string): { page: PageId; withNavigate: boolean } {
  if (id === "events") return { page: "threats", withNavigate: false };
  if (id !== "dashboard" && Object.hasOwn(pageComponents, id)) return { page: id as PageId, withNavigate: false };
  return { page: "dashboard", withNavigate: id === "dashboard" };
}
