// Asks the running window of the program to come forward and prints what
// happened: "presented" or "none". Lets the window tests try
// presentRunningWindow() against a real window and against none.
#include <cstdio>

#include "host_gtk/gtk_host.h"

int main() {
  std::puts(quorvel::host_gtk::presentRunningWindow() ? "presented" : "none");
  return 0;
}
