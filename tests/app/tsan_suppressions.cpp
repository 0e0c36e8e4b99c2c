// ThreadSanitizer does not see the synchronisation inside the GLib stack
// that the Secret Service client (libsecret) runs on its own worker thread,
// and reports its internal memory hand-offs as races. Our own code stays
// checked; only reports from inside those system libraries are dropped.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libsecret-1.so.0\n";
}
#endif
