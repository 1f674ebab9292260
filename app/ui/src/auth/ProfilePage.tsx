import { LogOut } from "lucide-react";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, Separator } from "../components/ui/card";
import { useUiStore } from "../store";

/** The account page; renders nothing while nobody is signed in. */
export function ProfilePage() {
  const user = useUiStore((s) => s.user);
  const logout = useUiStore((s) => s.logout);
  if (!user) return null;
  const letter = Array.from(user.email)[0]?.toUpperCase() ?? "";
  return (
    <div className="mx-auto w-full max-w-[42rem] space-y-6 p-6">
      <h1 className="text-2xl font-semibold tracking-tight">Profile</h1>
      <Card>
        <CardHeader>
          <CardTitle>Account</CardTitle>
          <CardDescription>Your Halvorin identity</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="flex items-center gap-4">
            <div
              data-testid="avatar"
              className="flex h-14 w-14 shrink-0 items-center justify-center rounded-full text-xl font-semibold text-primary"
              style={{ background: "color-mix(in srgb, var(--primary) 15%, transparent)" }}
            >
              {letter}
            </div>
            <div className="min-w-0">
              <p data-testid="profile-email" className="truncate font-semibold">{user.email}</p>
              <p data-testid="profile-user-id" className="truncate font-mono text-xs text-muted-foreground">{user.userId}</p>
            </div>
          </div>
          <Separator />
          <button
            type="button"
            onClick={() => void logout()}
            className="inline-flex items-center gap-2 rounded-md px-2 py-1 text-sm text-muted-foreground transition-colors hover:text-destructive"
          >
            <LogOut className="h-4 w-4" aria-hidden="true" />
            Sign out
          </button>
        </CardContent>
      </Card>
    </div>
  );
}
