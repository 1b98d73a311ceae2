/* The operator's keyboard on a Wayland desktop, for the tests: one virtual keyboard of the
 * compositor (virtual-keyboard-unstable-v1), with one keymap (evdev rules, pc105, us) for the
 * whole session, as a physical keyboard has. A keyboard that uploads a new keymap for each
 * run of keys (as wtype does) loses the first key after each upload.
 *
 * Reads commands from standard input, one a line, and answers each with one line on standard
 * output once the compositor has handled it ("ok ..." or "error ..."):
 *
 *   type <text>       the characters of the text, each pressed and released (Shift where the
 *                     keymap needs it)
 *   key <combo>       one key with modifiers held, e.g. "key Return", "key alt+s", "key ctrl+q"
 *                     (modifiers: shift, ctrl, alt, super; the key by its keysym name)
 *   token [app id]    an activation token from the compositor (xdg-activation-v1), as a
 *                     launcher gets one for the program it starts: "ok <token>"
 *   sync              nothing but the answer: all earlier commands have reached the compositor
 *
 * Usage: wl_keys (WAYLAND_DISPLAY names the compositor, as for any client) */
#define _GNU_SOURCE
#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

/* Evdev codes of the modifier keys pressed around a combination. */
enum { EV_LEFTCTRL = 29, EV_LEFTSHIFT = 42, EV_LEFTALT = 56, EV_LEFTMETA = 125 };

struct modifier {
    const char* word;   /* in a combination */
    const char* xkb;    /* the keymap's modifier name */
    uint32_t evdev_key; /* the key that holds it */
};

static const struct modifier modifiers[] = {
    {"shift", XKB_MOD_NAME_SHIFT, EV_LEFTSHIFT},
    {"ctrl", XKB_MOD_NAME_CTRL, EV_LEFTCTRL},
    {"alt", XKB_MOD_NAME_ALT, EV_LEFTALT},
    {"super", XKB_MOD_NAME_LOGO, EV_LEFTMETA},
};
#define MODIFIER_COUNT (sizeof modifiers / sizeof modifiers[0])

struct session {
    struct wl_display* display;
    struct wl_seat* seat;
    struct zwp_virtual_keyboard_manager_v1* manager;
    struct xdg_activation_v1* activation;
    struct zwp_virtual_keyboard_v1* keyboard;
    struct xkb_keymap* keymap;
    char* token;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    struct session* s = data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && s->seat == NULL) {
        s->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        s->manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    } else if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        s->activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
    }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static bool upload_keymap(struct session* s) {
    struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == NULL)
        return false;
    const struct xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    s->keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (s->keymap == NULL)
        return false;
    char* text = xkb_keymap_get_as_string(s->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == NULL)
        return false;
    size_t size = strlen(text) + 1;
    int fd = memfd_create("wl_keys-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == (ssize_t)size;
    free(text);
    if (!written) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(s->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
    close(fd);
    return true;
}

static uint32_t modifier_mask(const struct session* s, const char* xkb_name) {
    xkb_mod_index_t index = xkb_keymap_mod_get_index(s->keymap, xkb_name);
    return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

/* The key and level of the first layout that produce this keysym: (evdev code, needs Shift). */
static bool find_key(const struct session* s, xkb_keysym_t sym, uint32_t* evdev, bool* shift) {
    for (int level = 0; level < 2; ++level) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(s->keymap); code <= xkb_keymap_max_keycode(s->keymap);
             ++code) {
            const xkb_keysym_t* syms = NULL;
            int n = xkb_keymap_key_get_syms_by_level(s->keymap, code, 0, (xkb_level_index_t)level, &syms);
            for (int i = 0; i < n; ++i) {
                if (syms[i] == sym) {
                    *evdev = code - 8;
                    *shift = level == 1;
                    return true;
                }
            }
        }
    }
    return false;
}

static void press(struct session* s, uint32_t evdev, bool down) {
    zwp_virtual_keyboard_v1_key(s->keyboard, now_ms(), evdev,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

/* One key with these modifiers held: the modifier keys go down first and up last, and the
 * compositor is told the modifier state each time (it does not derive it from a virtual
 * keyboard's keys). */
static void stroke(struct session* s, uint32_t evdev, const bool held[MODIFIER_COUNT]) {
    uint32_t mask = 0;
    for (size_t m = 0; m < MODIFIER_COUNT; ++m) {
        if (held[m]) {
            press(s, modifiers[m].evdev_key, true);
            mask |= modifier_mask(s, modifiers[m].xkb);
            zwp_virtual_keyboard_v1_modifiers(s->keyboard, mask, 0, 0, 0);
        }
    }
    press(s, evdev, true);
    press(s, evdev, false);
    for (size_t m = MODIFIER_COUNT; m-- > 0;) {
        if (held[m]) {
            press(s, modifiers[m].evdev_key, false);
            mask &= ~modifier_mask(s, modifiers[m].xkb);
            zwp_virtual_keyboard_v1_modifiers(s->keyboard, mask, 0, 0, 0);
        }
    }
}

static bool type_text(struct session* s, const char* text, char* why, size_t why_size) {
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p >= 0x80) {
            snprintf(why, why_size, "only ASCII text is typed");
            return false;
        }
        xkb_keysym_t sym = xkb_utf32_to_keysym(*p);
        uint32_t evdev;
        bool shift;
        if (sym == XKB_KEY_NoSymbol || !find_key(s, sym, &evdev, &shift)) {
            snprintf(why, why_size, "no key types '%c'", *p);
            return false;
        }
        bool held[MODIFIER_COUNT] = {shift, false, false, false};
        stroke(s, evdev, held);
    }
    return true;
}

static bool key_combo(struct session* s, char* combo, char* why, size_t why_size) {
    bool held[MODIFIER_COUNT] = {false, false, false, false};
    char* part = combo;
    char* plus;
    while ((plus = strchr(part, '+')) != NULL && plus[1] != '\0') {
        *plus = '\0';
        size_t m = 0;
        while (m < MODIFIER_COUNT && strcasecmp(part, modifiers[m].word) != 0)
            ++m;
        if (m == MODIFIER_COUNT) {
            snprintf(why, why_size, "unknown modifier %s", part);
            return false;
        }
        held[m] = true;
        part = plus + 1;
    }
    xkb_keysym_t sym = xkb_keysym_from_name(part, XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol)
        sym = xkb_keysym_from_name(part, XKB_KEYSYM_CASE_INSENSITIVE);
    uint32_t evdev;
    bool shift;
    if (sym == XKB_KEY_NoSymbol || !find_key(s, sym, &evdev, &shift)) {
        snprintf(why, why_size, "no key for %s", part);
        return false;
    }
    held[0] = held[0] || shift;
    stroke(s, evdev, held);
    return true;
}

static void on_token_done(void* data, struct xdg_activation_token_v1* token, const char* name) {
    struct session* s = data;
    (void)token;
    free(s->token);
    s->token = strdup(name);
}

static const struct xdg_activation_token_v1_listener token_listener = {on_token_done};

static bool get_token(struct session* s, const char* app_id, char* why, size_t why_size) {
    if (s->activation == NULL) {
        snprintf(why, why_size, "the compositor offers no xdg_activation_v1");
        return false;
    }
    free(s->token);
    s->token = NULL;
    struct xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(s->activation);
    xdg_activation_token_v1_add_listener(token, &token_listener, s);
    if (app_id != NULL && *app_id != '\0')
        xdg_activation_token_v1_set_app_id(token, app_id);
    xdg_activation_token_v1_commit(token);
    while (s->token == NULL) {
        if (wl_display_dispatch(s->display) < 0) {
            snprintf(why, why_size, "the compositor went away");
            return false;
        }
    }
    xdg_activation_token_v1_destroy(token);
    return true;
}

int main(void) {
    struct session s = {0};
    s.display = wl_display_connect(NULL);
    if (s.display == NULL) {
        fprintf(stderr, "wl_keys: no Wayland display (WAYLAND_DISPLAY=%s)\n",
                getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(registry, &registry_listener, &s);
    wl_display_roundtrip(s.display);
    if (s.seat == NULL || s.manager == NULL) {
        fprintf(stderr, "wl_keys: the compositor offers no %s\n",
                s.seat == NULL ? "seat" : "zwp_virtual_keyboard_manager_v1");
        return 1;
    }
    s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.manager, s.seat);
    if (!upload_keymap(&s)) {
        fprintf(stderr, "wl_keys: no keymap (evdev, pc105, us)\n");
        return 1;
    }
    if (wl_display_roundtrip(s.display) < 0) {
        fprintf(stderr, "wl_keys: the compositor refused the virtual keyboard\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        char why[200] = "";
        bool ok = true;
        const char* answer = "";
        if (strncmp(line, "type ", 5) == 0) {
            ok = type_text(&s, line + 5, why, sizeof why);
        } else if (strncmp(line, "key ", 4) == 0) {
            ok = key_combo(&s, line + 4, why, sizeof why);
        } else if (strcmp(line, "token") == 0 || strncmp(line, "token ", 6) == 0) {
            ok = get_token(&s, line[5] == ' ' ? line + 6 : NULL, why, sizeof why);
            if (ok)
                answer = s.token;
        } else if (strcmp(line, "sync") != 0) {
            ok = false;
            snprintf(why, sizeof why, "unknown command: %s", line);
        }
        if (wl_display_roundtrip(s.display) < 0) {
            printf("error the compositor went away (%s)\n", strerror(errno));
            fflush(stdout);
            return 1;
        }
        if (ok)
            printf("ok%s%s\n", *answer ? " " : "", answer);
        else
            printf("error %s\n", why);
        fflush(stdout);
    }
    free(line);
    free(s.token);
    zwp_virtual_keyboard_v1_destroy(s.keyboard);
    xkb_keymap_unref(s.keymap);
    wl_display_disconnect(s.display);
    return 0;
}
