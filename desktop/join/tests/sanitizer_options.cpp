// Leak checking for the token tests, which talk to a real Secret Service.
// libsecret keeps a few bytes of its own item objects from every search
// (inside secret_item_new_for_dbus_path); GLib is built without frame
// pointers, so only the slow unwinder sees past g_malloc0 to tell that
// leak from one of ours.
#ifdef QUILLET_SANITIZED
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:secret_item_new_for_dbus_path\n"; }
#endif
