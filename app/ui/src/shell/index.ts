export { HealthBanner } from "./HealthBanner";
export { LightThemeProvider, useTheme } from "./LightThemeProvider";
export { NavigationSidebar, SIDEBAR_ENTRIES } from "./NavigationSidebar";
export { pageComponents, resolvePage, type PageId, type PageProps } from "./pages";
export { threatBadgeCount } from "./threatBadge";
export { bannerView, fetchDaemonHealth } from "./health";
