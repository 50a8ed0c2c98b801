// The sanitizers' built-in suppressions for the picture tests, for what
// librsvg's text layout brings along through pango: fontconfig keeps its
// caches for the life of the process (LeakSanitizer), and pango starts
// fontconfig on a thread of its own, whose work on the uninstrumented
// library ThreadSanitizer cannot follow. Nothing of ours is suppressed. The
// sanitizers call these hooks themselves; other builds never do.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libpango-1.0.so\nrace:libpangoft2-1.0.so\n";
}
