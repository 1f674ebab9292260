import { createContext, useContext, useEffect, type ReactNode } from "react";

export interface ThemeContextValue {
  theme: "light";
  resolvedTheme: "light";
  setTheme: (theme: string) => void;
}

const lightTheme: ThemeContextValue = { theme: "light", resolvedTheme: "light", setTheme: () => {} };
const ThemeContext = createContext<ThemeContextValue>(lightTheme);

/** The front end has one light theme and no switch. */
export function LightThemeProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    const root = document.documentElement;
    root.classList.remove("dark");
    root.classList.add("light");
  }, []);
  return <ThemeContext.Provider value={lightTheme}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
