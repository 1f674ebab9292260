export { FileAccessPage } from "./FileAccessPage";
