/* The operator's keyboard on GNOME's compositor (mutter, headless), for the tests: a remote
 * desktop session of mutter's own D-Bus interfaces (org.gnome.Mutter.RemoteDesktop), paired
 * with a screen cast of its primary monitor (org.gnome.Mutter.ScreenCast), whose PipeWire
 * stream the tests read for screenshots. Everything goes over one D-Bus connection, kept
 * open for the whole session: mutter ends a session when the connection that made it closes.
 *
 * Reads commands from standard input, one a line, and answers each with one line on standard
 * output once mutter has taken it ("ok ..." or "error ..."); the first line is
 * "ready <PipeWire node id of the screen cast>".
 *
 *   type <text>       the characters of the text, each pressed and released by its keysym
 *   key <combo>       one key with modifiers held, e.g. "key Return", "key alt+s", "key ctrl+q"
 *                     (modifiers: shift, ctrl, alt, super; the key by its keysym name)
 *   sync              nothing but the answer
 *
 * Usage: mutter_input (DBUS_SESSION_BUS_ADDRESS names mutter's bus) */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#define MUTTER_RD "org.gnome.Mutter.RemoteDesktop"
#define MUTTER_SC "org.gnome.Mutter.ScreenCast"

struct modifier {
    const char* word;
    xkb_keysym_t keysym;
};

static const struct modifier modifiers[] = {
    {"shift", XKB_KEY_Shift_L},
    {"ctrl", XKB_KEY_Control_L},
    {"alt", XKB_KEY_Alt_L},
    {"super", XKB_KEY_Super_L},
};
#define MODIFIER_COUNT (sizeof modifiers / sizeof modifiers[0])

struct session {
    GDBusConnection* bus;
    gchar* remote;  /* the remote desktop session's object path */
    guint32 node;   /* the screen cast stream's PipeWire node */
};

static GVariant* call(struct session* s, const char* name, const char* path, const char* iface, const char* method,
                      GVariant* args, const GVariantType* reply, GError** error) {
    return g_dbus_connection_call_sync(s->bus, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 10000,
                                       NULL, error);
}

static bool keysym(struct session* s, xkb_keysym_t sym, bool down, GError** error) {
    GVariant* r = call(s, MUTTER_RD, s->remote, MUTTER_RD ".Session", "NotifyKeyboardKeysym",
                       g_variant_new("(ub)", (guint32)sym, down), NULL, error);
    if (r == NULL)
        return false;
    g_variant_unref(r);
    return true;
}

static bool stroke(struct session* s, xkb_keysym_t sym, const bool held[MODIFIER_COUNT], GError** error) {
    for (size_t m = 0; m < MODIFIER_COUNT; ++m) {
        if (held[m] && !keysym(s, modifiers[m].keysym, true, error))
            return false;
    }
    if (!keysym(s, sym, true, error) || !keysym(s, sym, false, error))
        return false;
    for (size_t m = MODIFIER_COUNT; m-- > 0;) {
        if (held[m] && !keysym(s, modifiers[m].keysym, false, error))
            return false;
    }
    return true;
}

static void on_stream_added(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                            const gchar* signal, GVariant* params, gpointer data) {
    (void)bus;
    (void)sender;
    (void)path;
    (void)iface;
    (void)signal;
    g_variant_get(params, "(u)", &((struct session*)data)->node);
}

static bool start(struct session* s, GError** error) {
    GVariant* r = call(s, MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop", MUTTER_RD, "CreateSession", NULL,
                       G_VARIANT_TYPE("(o)"), error);
    if (r == NULL)
        return false;
    g_variant_get(r, "(o)", &s->remote);
    g_variant_unref(r);

    r = call(s, MUTTER_RD, s->remote, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", MUTTER_RD ".Session", "SessionId"), G_VARIANT_TYPE("(v)"), error);
    if (r == NULL)
        return false;
    GVariant* id = NULL;
    g_variant_get(r, "(v)", &id);
    g_variant_unref(r);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", id);
    r = call(s, MUTTER_SC, "/org/gnome/Mutter/ScreenCast", MUTTER_SC, "CreateSession",
             g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), error);
    if (r == NULL)
        return false;
    gchar* cast = NULL;
    g_variant_get(r, "(o)", &cast);
    g_variant_unref(r);

    /* The primary monitor (an empty connector), with the pointer drawn into the picture. */
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(1));
    r = call(s, MUTTER_SC, cast, MUTTER_SC ".Session", "RecordMonitor", g_variant_new("(sa{sv})", "", &props),
             G_VARIANT_TYPE("(o)"), error);
    g_free(cast);
    if (r == NULL)
        return false;
    gchar* stream = NULL;
    g_variant_get(r, "(o)", &stream);
    g_variant_unref(r);
    g_dbus_connection_signal_subscribe(s->bus, NULL, MUTTER_SC ".Stream", "PipeWireStreamAdded", stream, NULL,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, s, NULL);
    g_free(stream);

    r = call(s, MUTTER_RD, s->remote, MUTTER_RD ".Session", "Start", NULL, NULL, error);
    if (r == NULL)
        return false;
    g_variant_unref(r);
    /* The stream's node comes as a signal once the cast has started. */
    gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (s->node == 0 && g_get_monotonic_time() < until)
        g_main_context_iteration(NULL, TRUE);
    if (s->node == 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no PipeWire stream of the screen cast");
        return false;
    }
    return true;
}

static bool type_text(struct session* s, const char* text, GError** error) {
    const bool none[MODIFIER_COUNT] = {false, false, false, false};
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p >= 0x80) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "only ASCII text is typed");
            return false;
        }
        if (!stroke(s, xkb_utf32_to_keysym(*p), none, error))
            return false;
    }
    return true;
}

static bool key_combo(struct session* s, char* combo, GError** error) {
    bool held[MODIFIER_COUNT] = {false, false, false, false};
    char* part = combo;
    char* plus;
    while ((plus = strchr(part, '+')) != NULL && plus[1] != '\0') {
        *plus = '\0';
        size_t m = 0;
        while (m < MODIFIER_COUNT && strcasecmp(part, modifiers[m].word) != 0)
            ++m;
        if (m == MODIFIER_COUNT) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "unknown modifier %s", part);
            return false;
        }
        held[m] = true;
        part = plus + 1;
    }
    xkb_keysym_t sym = xkb_keysym_from_name(part, XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol)
        sym = xkb_keysym_from_name(part, XKB_KEYSYM_CASE_INSENSITIVE);
    if (sym == XKB_KEY_NoSymbol) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "no keysym %s", part);
        return false;
    }
    return stroke(s, sym, held, error);
}

int main(void) {
    struct session s = {0};
    GError* error = NULL;
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (s.bus == NULL || !start(&s, &error)) {
        fprintf(stderr, "mutter_input: %s\n", error != NULL ? error->message : "no session bus");
        return 1;
    }
    printf("ready %u\n", s.node);
    fflush(stdout);

    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        bool ok = true;
        if (strncmp(line, "type ", 5) == 0) {
            ok = type_text(&s, line + 5, &error);
        } else if (strncmp(line, "key ", 4) == 0) {
            ok = key_combo(&s, line + 4, &error);
        } else if (strcmp(line, "sync") != 0) {
            ok = false;
            g_set_error(&error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "unknown command: %s", line);
        }
        if (ok) {
            printf("ok\n");
        } else {
            printf("error %s\n", error->message);
            g_clear_error(&error);
        }
        fflush(stdout);
    }
    free(line);
    g_free(s.remote);
    g_object_unref(s.bus);
    return 0;
}
