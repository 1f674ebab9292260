export { SkillsPage, SkillsPage as AgentSkillsPage } from "./SkillsPage";
