export { SessionsPage } from "./SessionsPage";
export { SessionDetail } from "./SessionDetail";
export { SessionGroupList } from "./SessionGroupList";
export { NewSessionDialog } from "./NewSessionDialog";
export { AgentIcon, agentIcons } from "./AgentIcon";
export { SessionEventRow } from "./SessionEventRow";
export { BaselinePolicyPanel } from "./BaselinePolicyPanel";
export { agentFamily, agentTypeKey, formatSessionDuration, sessionStateStyle } from "./sessionRules";
