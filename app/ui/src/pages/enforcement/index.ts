export { EnforcementPage } from "./EnforcementPage";
