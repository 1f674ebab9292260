import { useMemo, useState } from "react";
import { ChevronRight, File, LayoutGrid, LogOut, Package, Shield, ShieldAlert, Users, type LucideIcon } from "lucide-react";
import logo from "../assets/halvorin-logo.svg";
import mark from "../assets/halvorin-icon.svg";
import { cn } from "../lib/cn";
import { useUiStore } from "../store";
import { threatBadgeCount } from "./threatBadge";

export const SIDEBAR_ENTRIES: ReadonlyArray<{ id: string; label: string; icon: LucideIcon }> = [
  { id: "dashboard", label: "Overview", icon: LayoutGrid },
  { id: "sessions", label: "Sessions", icon: Users },
  { id: "threats", label: "Threats", icon: ShieldAlert },
  { id: "skills", label: "Agent Skills", icon: Package },
  { id: "file-access", label: "File Access", icon: File },
  { id: "enforcement", label: "Enforcement", icon: Shield },
];

export interface NavigationSidebarProps {
  currentPage: string;
  navigate: (page: string) => void;
}

export function NavigationSidebar({ currentPage, navigate }: NavigationSidebarProps) {
  const events = useUiStore((s) => s.events);
  const user = useUiStore((s) => s.user);
  const logout = useUiStore((s) => s.logout);
  const [logoFailed, setLogoFailed] = useState(false);
  // One pass over the list when it changes, not on every navigation.
  const badge = useMemo(() => threatBadgeCount(events), [events]);
  const item = (active: boolean) =>
    cn(
      "flex w-full items-center gap-3 rounded-md px-3 py-2 text-sm font-medium transition-colors",
      active ? "bg-primary/10 text-primary" : "text-muted-foreground hover:bg-accent hover:text-foreground",
    );

  return (
    <nav className="flex h-screen w-60 shrink-0 flex-col border-r bg-card" aria-label="Main">
      <div className="flex h-16 items-center px-5">
        <img
          src={logoFailed ? mark : logo}
          alt="Halvorin Security"
          className="h-7 w-auto"
          onError={() => setLogoFailed(true)}
        />
      </div>
      <ul className="flex-1 space-y-1 px-3 py-2">
        {SIDEBAR_ENTRIES.map(({ id, label, icon: Icon }) => (
          <li key={id}>
            <button
              type="button"
              data-page={id}
              aria-current={currentPage === id ? "page" : undefined}
              className={item(currentPage === id)}
              onClick={() => navigate(id)}
            >
              <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />
              <span className="flex-1 text-left">{label}</span>
              {id === "threats" && badge > 0 ? (
                <span
                  data-testid="threat-badge"
                  className="rounded-full px-2 py-0.5 text-xs font-semibold"
                  style={{ color: "#f87171", background: "rgba(239, 68, 68, 0.15)" }}
                >
                  {badge}
                </span>
              ) : null}
            </button>
          </li>
        ))}
      </ul>
      <div className="space-y-1 border-t p-3">
        {user ? (
          <button
            type="button"
            data-page="profile"
            aria-current={currentPage === "profile" ? "page" : undefined}
            className={item(currentPage === "profile")}
            onClick={() => navigate("profile")}
          >
            <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-primary/15 text-xs font-semibold text-primary">
              {Array.from(user.email)[0]?.toUpperCase() ?? ""}
            </span>
            <span className="min-w-0 flex-1 truncate text-left">{user.email}</span>
            <ChevronRight className="h-4 w-4 shrink-0" aria-hidden="true" />
          </button>
        ) : null}
        <button type="button" className={item(false)} onClick={() => void logout()}>
          <LogOut className="h-4 w-4 shrink-0" aria-hidden="true" />
          <span className="flex-1 text-left">Sign out</span>
        </button>
      </div>
    </nav>
  );
}
