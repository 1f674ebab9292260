// Makes the event-time formatters once, off the page's thread, and says so. The browser keeps the
// locale data a formatter loads (and the pattern it derives) for the whole process, so the page's
// own formatters made afterwards are quick; see warmTimeFormats in lib/threats.ts.
import { DATE_TIME, TIME_OF_DAY } from "./timeFormatOptions";

new Intl.DateTimeFormat(undefined, TIME_OF_DAY).format(0);
new Intl.DateTimeFormat(undefined, DATE_TIME).format(0);
postMessage(null);
