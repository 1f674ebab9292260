import logo from "./assets/halvorin-logo.svg";
import mark from "./assets/halvorin-icon.svg";
import { Card, CardContent, CardHeader, CardTitle } from "./components/ui/card";

export function App() {
  return (
    <main className="min-h-screen p-8">
      <img src={logo} alt="Halvorin Security" className="h-8 w-auto" onError={(e) => { e.currentTarget.src = mark; }} />
      <Card className="mt-6 max-w-md">
        <CardHeader>
          <CardTitle>Halvorin Security</CardTitle>
        </CardHeader>
        <CardContent className="text-muted-foreground">Loading…</CardContent>
      </Card>
    </main>
  );
}
