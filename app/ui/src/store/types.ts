// The records of the front end as it reads them (the desktop backend builds them; served by the
// daemon they are its own documents, reshaped only where the browser command map says so).

export interface Event {
  id: string;
  type: string;
  skill_name: string;
  target: string;
  allowed: boolean;
  timestamp: string;
  reason?: string | null;
  ppid?: number;
  parent_process?: string;
  llm_context?: Record<string, unknown>;
}

export interface Threat {
  id: string;
  skill_name: string;
  file_path: string;
  threat_level: "high" | "medium" | "low";
  findings: string[];
  detected_at: string;
  resolved: boolean;
}

export interface Skill {
  id: string;
  name: string;
  author: string;
  path: string;
  is_verified: boolean;
  last_scan: string;
  threat_level: string;
}

export interface Secret {
  id: string;
  type: string;
  file_path: string;
  line_number: number;
  masked_value: string;
  detected_at: string;
  rotated: boolean;
}

export interface DaemonStatus {
  connected: boolean;
  driver_connected?: boolean | null;
  version?: string | null;
  uptime?: number | null;
  threats_blocked?: number | null;
  skills_monitored?: number | null;
  ebpf_active?: boolean | null;
  kernel_monitoring?: string | null;
  enforce_mode?: boolean | null;
  [member: string]: unknown;
}

export type EnforcementAction = "observe" | "alert" | "block";

export interface EnforcementSettings {
  default_action: string;
  categories: Record<string, string>;
  [member: string]: unknown;
}

export interface User {
  email: string;
  userId: string;
}

export interface SkillScanResult {
  roots_found: number;
  files_scanned: number;
  results: unknown[];
  overall_risk: string;
  [member: string]: unknown;
}

export interface Proposal {
  kind: string;
  target: string;
  reason: string;
}

export interface EngineerReply {
  reply: string;
  proposals: Proposal[];
}

export interface AuthData {
  email: string;
  userId: string;
  idToken: string;
}

export interface UiStore {
  status: DaemonStatus;
  threats: Threat[];
  skills: Skill[];
  secrets: Secret[];
  events: Event[];
  llmEvents: Event[];
  loading: boolean;
  daemonConnected: boolean;
  user: User | null;
  authChecked: boolean;
  enforcement: EnforcementSettings | null;

  fetchStatus(): Promise<void>;
  fetchThreats(): Promise<void>;
  fetchSkills(): Promise<void>;
  fetchSecrets(): Promise<void>;
  fetchEvents(): Promise<void>;
  fetchLlmEvents(): Promise<void>;
  scanSkill(path: string): Promise<void>;
  scanSkillsAuto(): Promise<SkillScanResult>;
  engineerChat(message: string): Promise<EngineerReply>;
  applyAction(kind: string, target: string): Promise<string>;
  rotateSecret(id: string): Promise<void>;
  addEvent(raw: unknown): void;
  setDaemonConnected(flag: boolean): void;
  checkAuth(): Promise<void>;
  logout(): Promise<void>;
  setUser(user: User | null): void;
  openLoginUrl(url: string): Promise<void>;
  saveAuth(data: AuthData): Promise<void>;
  fetchEnforcement(): Promise<void>;
  updateEnforcement(settings: EnforcementSettings): Promise<void>;
  initEventListener(): void;
}
