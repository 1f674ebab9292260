// Yielding the main thread between pieces of one long piece of work, so that each piece is a task
// of its own and the page can paint and take input in between.

/** Resolves in a new task. A message channel, not a timer: nested timers are clamped to 4 ms and a
 *  test's fake clock holds them back. */
export function nextTask(): Promise<void> {
  if (typeof MessageChannel !== "function") return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
