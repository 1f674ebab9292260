export { SignInScreen } from "./SignInScreen";
export { ProfilePage } from "./ProfilePage";
export { getSession, onChange, resetPassword, signIn, signOut, signUp } from "./account";
