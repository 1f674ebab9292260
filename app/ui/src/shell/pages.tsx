// Which component each page id shows. The Overview is part of the start-up bundle; every other
// page is a chunk of its own, fetched the first time it is shown.
import type { ComponentType } from "react";
import { deferredPage } from "../lib/deferred";
import { OverviewPage } from "../pages/overview";

export type PageId = "dashboard" | "sessions" | "threats" | "skills" | "graph" | "enforcement" | "file-access" | "profile";

export interface PageProps {
  /** Handed to the Overview page only (see resolvePage). */
  navigate?: (page: string) => void;
}

// What a page shows while its chunk is on the way: the empty page background.
const loading = <div className="min-h-full bg-background" data-testid="page-loading" />;

const SessionsPage = deferredPage<PageProps>(() => import("../pages/sessions").then((m) => m.SessionsPage), loading);
const ThreatsPage = deferredPage<PageProps>(() => import("../pages/threats/ThreatsPage").then((m) => m.ThreatsPage), loading);
const SkillsPage = deferredPage<PageProps>(() => import("../pages/skills").then((m) => m.SkillsPage), loading);
const GraphPage = deferredPage<PageProps>(() => import("../pages/graph").then((m) => m.GraphPage), loading);
const EnforcementPage = deferredPage<PageProps>(() => import("../pages/enforcement").then((m) => m.EnforcementPage), loading);
const FileAccessPage = deferredPage<PageProps>(() => import("../pages/file-access").then((m) => m.FileAccessPage), loading);
const ProfilePage = deferredPage<PageProps>(() => import("../auth/ProfilePage").then((m) => m.ProfilePage), loading);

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
