import type { HTMLAttributes } from "react";
import { cn } from "../../lib/cn";

type DivProps = HTMLAttributes<HTMLDivElement>;

export function Card({ className, ...p }: DivProps) {
  return <div className={cn("rounded-lg border bg-card text-card-foreground shadow-sm", className)} {...p} />;
}
export function CardHeader({ className, ...p }: DivProps) {
  return <div className={cn("flex flex-col gap-1.5 p-6", className)} {...p} />;
}
export function CardTitle({ className, ...p }: HTMLAttributes<HTMLHeadingElement>) {
  return <h3 className={cn("text-lg font-semibold leading-none tracking-tight", className)} {...p} />;
}
export function CardDescription({ className, ...p }: HTMLAttributes<HTMLParagraphElement>) {
  return <p className={cn("text-sm text-muted-foreground", className)} {...p} />;
}
export function CardContent({ className, ...p }: DivProps) {
  return <div className={cn("p-6 pt-0", className)} {...p} />;
}
export function CardFooter({ className, ...p }: DivProps) {
  return <div className={cn("flex items-center p-6 pt-0", className)} {...p} />;
}
// The one-pixel rule between areas.
export function Separator({ className, ...p }: DivProps) {
  return <div role="separator" className={cn("h-px w-full shrink-0 bg-border", className)} {...p} />;
}
