// Which component each page id shows.
import type { ComponentType } from "react";
import { ProfilePage } from "../auth/ProfilePage";
import { EnforcementPage } from "../pages/enforcement";
import { FileAccessPage } from "../pages/file-access";
import { GraphPage } from "../pages/graph";
import { OverviewPage } from "../pages/overview";
import { SessionsPage } from "../pages/sessions";
import { SkillsPage } from "../pages/skills";
import { ThreatsPage } from "../pages/threats";

export type PageId = "dashboard" | "sessions" | "threats" | "skills" | "graph" | "enforcement" | "file-access" | "profile";

export interface PageProps {
  /** Handed to the Overview page only (see resolvePage). */
  navigate?: (page: string) => void;
}

export const pageComponents: Record<PageId, ComponentType<PageProps>> = {
  dashboard: ({ navigate }) => <OverviewPage onNavigate={navigate} />,
  sessions: SessionsPage,
  threats: ThreatsPage,
  skills: SkillsPage,
  graph: GraphPage,
  enforcement: EnforcementPage,
  "file-access": FileAccessPage,
  profile: ProfilePage,
};

/** The page a page id shows, and whether it is given the navigate function. */
export function resolvePage(id: string): { page: PageId; withNavigate: boolean } {
  if (id === "events") return { page: "threats", withNavigate: false };
  if (id !== "dashboard" && Object.hasOwn(pageComponents, id)) return { page: id as PageId, withNavigate: false };
  return { page: "dashboard", withNavigate: id === "dashboard" };
}
