export { dismissToast, getToasts, showToast, subscribeToasts } from "./stack";
export type { Toast, ToastInput, ToastVariant } from "./stack";
export { ToastContainer } from "./ToastContainer";
