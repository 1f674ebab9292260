// A worker of the test bundle: answers what it was sent, with a time formatted in it.
onmessage = (e) => postMessage({ echo: e.data, time: new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", second: "2-digit", timeZone: "UTC" }).format(Date.UTC(2026, 0, 15, 11, 0, 30)) });
