// libsecret (and the GLib it brings), loaded the first time the keychain is asked (see
// base/OnDemand.hpp).
#if TARNWICK_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include <cstdarg>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kSecret = "libsecret-1.so.0";

}  // namespace

TARNWICK_ON_DEMAND(kSecret, SecretService*, secret_service_get_sync,
                   (SecretServiceFlags flags, GCancellable* c, GError** e), (flags, c, e), nullptr)
TARNWICK_ON_DEMAND(kSecret, GList*, secret_service_search_sync,
                   (SecretService * s, const SecretSchema* schema, GHashTable* a, SecretSearchFlags f, GCancellable* c,
                    GError** e),
                   (s, schema, a, f, c, e), nullptr)
TARNWICK_ON_DEMAND(kSecret, gboolean, secret_service_store_sync,
                   (SecretService * s, const SecretSchema* schema, GHashTable* a, const gchar* collection,
                    const gchar* label, SecretValue* v, GCancellable* c, GError** e),
                   (s, schema, a, collection, label, v, c, e), FALSE)
TARNWICK_ON_DEMAND(kSecret, gboolean, secret_service_clear_sync,
                   (SecretService * s, const SecretSchema* schema, GHashTable* a, GCancellable* c, GError** e),
                   (s, schema, a, c, e), FALSE)
TARNWICK_ON_DEMAND(kSecret, gboolean, secret_item_get_locked, (SecretItem * i), (i), TRUE)
TARNWICK_ON_DEMAND(kSecret, SecretValue*, secret_item_get_secret, (SecretItem * i), (i), nullptr)
TARNWICK_ON_DEMAND(kSecret, gboolean, secret_item_set_secret_sync,
                   (SecretItem * i, SecretValue* v, GCancellable* c, GError** e), (i, v, c, e), FALSE)
TARNWICK_ON_DEMAND(kSecret, SecretValue*, secret_value_new, (const gchar* s, gssize n, const gchar* type), (s, n, type),
                   nullptr)
TARNWICK_ON_DEMAND(kSecret, const gchar*, secret_value_get, (SecretValue * v, gsize* n), (v, n), nullptr)
TARNWICK_ON_DEMAND(kSecret, void, secret_value_unref, (gpointer v), (v), )
TARNWICK_ON_DEMAND(kSecret, GHashTable*, secret_attributes_buildv, (const SecretSchema* schema, va_list a), (schema, a),
                   nullptr)
// GLib comes with libsecret, so its functions are found through the same handle.
TARNWICK_ON_DEMAND(kSecret, void, g_error_free, (GError * e), (e), )
TARNWICK_ON_DEMAND(kSecret, void, g_hash_table_unref, (GHashTable * t), (t), )
TARNWICK_ON_DEMAND(kSecret, void, g_list_free_full, (GList * l, GDestroyNotify f), (l, f), )
TARNWICK_ON_DEMAND(kSecret, void, g_object_unref, (gpointer o), (o), )
TARNWICK_ON_DEMAND(kSecret, GCancellable*, g_cancellable_new, (void), (), nullptr)
TARNWICK_ON_DEMAND(kSecret, void, g_cancellable_cancel, (GCancellable * c), (c), )

extern "C" GHashTable*(secret_attributes_build)(const SecretSchema* schema, ...) {
  va_list args;
  va_start(args, schema);
  GHashTable* out = secret_attributes_buildv(schema, args);
  va_end(args);
  return out;
}
#endif
