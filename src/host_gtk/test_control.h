// The window tests' driver of the desktop program, linked only into its test
// build: the host's hooks and window operations become "event ..." lines on
// standard output, and commands read from standard input steer the window:
//   eval <body>          runs <body> as an async function in the page;
//                        answers "result <json>" or "error <text>"
//   snapshot <file.png>  writes the visible page; answers "snapshot ok"
//   geometry             answers "geometry <x> <y> <width> <height>"
//   hold-shutdown        makes the next quit wait before App shuts down,
//   release-shutdown     until this (or the end of input); both answer "ok"
//   quit                 quits as the page's close button does
// BrowserOpenURL is reported as "event open-url <url>" instead of starting
// a browser.
#pragma once

#include "host_gtk/gtk_host.h"

namespace quorvel::host_gtk {

void enableTestControl(Options& opts);

}  // namespace quorvel::host_gtk
