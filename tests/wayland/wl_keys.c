/* The operator's keyboard on a Wayland desktop, for the tests: one virtual keyboard of the
 * compositor (virtual-keyboard-unstable-v1), with one keymap (evdev rules, pc105, us) for the
 * whole session, as a physical keyboard has. A keyboard that uploads a new keymap for each
 * run of keys (as wtype does) loses the first key after each upload. On KWin, which offers no
 * virtual keyboard to clients, its fake input device (org_kde_kwin_fake_input) presses the
 * keys instead, KWin's own keymap reading them; on a compositor with neither, only tokens are
 * asked for.
 *
 * Reads commands from standard input, one a line, and answers each with one line on standard
 * output once the compositor has handled it ("ok ..." or "error ..."):
 *
 *   type <text>       the characters of the text, each pressed and released (Shift where the
 *                     keymap needs it)
 *   key <combo>       one key with modifiers held, e.g. "key Return", "key alt+s", "key ctrl+q"
 *                     (modifiers: shift, ctrl, alt, super; the key by its keysym name)
 *   token [app id]    an activation token from the compositor (xdg-activation-v1), as a
 *                     launcher gets one for the program it starts: "ok <token>" (with this
 *                     program's own window open, asked for in its name, as a launcher that
 *                     has the keyboard asks)
 *   window <title>    a window of this program's own (a plain grey one), as another program
 *                     the operator turns to; it takes the keyboard where the compositor gives
 *                     it to a new window
 *   focused           whether that window has the keyboard: "ok yes" or "ok no"
 *   close             that window closed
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

#include "fake-input-client-protocol.h"
#include "xdg-shell-client-protocol.h"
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
    struct org_kde_kwin_fake_input* fake; /* KWin's, where there is no virtual keyboard */
    struct xdg_activation_v1* activation;
    struct zwp_virtual_keyboard_v1* keyboard;
    struct xkb_keymap* keymap;
    char* token;
    /* This program's own window, and the keyboard focus as the compositor tells it. */
    struct wl_compositor* compositor;
    struct wl_shm* shm;
    struct xdg_wm_base* wm_base;
    struct wl_keyboard* seat_keyboard;
    struct wl_surface* surface;
    struct xdg_surface* xdg_surface;
    struct xdg_toplevel* toplevel;
    struct wl_buffer* buffer;
    bool configured;
    bool has_focus;
    uint32_t focus_serial;
};

static const struct wl_keyboard_listener seat_keyboard_listener;

/* The seat's keyboard is asked for once the seat has one. */
static void on_capabilities(void* data, struct wl_seat* seat, uint32_t capabilities) {
    struct session* s = data;
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && s->seat_keyboard == NULL) {
        s->seat_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(s->seat_keyboard, &seat_keyboard_listener, s);
    }
}
static const struct wl_seat_listener seat_listener = {on_capabilities};

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    struct session* s = data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && s->seat == NULL) {
        s->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
        wl_seat_add_listener(s->seat, &seat_listener, s);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        s->manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    } else if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        s->fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
    } else if (strcmp(interface, wl_compositor_interface.name) == 0) {
        s->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        s->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        s->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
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

/* The keymap the keys are looked up in (and, for a virtual keyboard, the one it sends). */
static bool make_keymap(struct session* s) {
    struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == NULL)
        return false;
    const struct xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    s->keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    return s->keymap != NULL;
}

static bool upload_keymap(struct session* s) {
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
    const uint32_t state = down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED;
    if (s->keyboard != NULL)
        zwp_virtual_keyboard_v1_key(s->keyboard, now_ms(), evdev, state);
    else
        org_kde_kwin_fake_input_keyboard_key(s->fake, evdev, state);
}

/* A virtual keyboard tells the compositor its modifiers; a fake input device's keys are read
 * by the compositor's own keymap, modifiers included. */
static void tell_modifiers(struct session* s, uint32_t mask) {
    if (s->keyboard != NULL)
        zwp_virtual_keyboard_v1_modifiers(s->keyboard, mask, 0, 0, 0);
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
            tell_modifiers(s, mask);
        }
    }
    press(s, evdev, true);
    press(s, evdev, false);
    for (size_t m = MODIFIER_COUNT; m-- > 0;) {
        if (held[m]) {
            press(s, modifiers[m].evdev_key, false);
            mask &= ~modifier_mask(s, modifiers[m].xkb);
            tell_modifiers(s, mask);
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

/* The seat's keyboard, for where the focus is: only enter and leave matter here. */
static void kb_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
    (void)data;
    (void)k;
    (void)format;
    (void)size;
    close(fd);
}
static void kb_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* surface,
                     struct wl_array* keys) {
    struct session* s = data;
    (void)k;
    (void)keys;
    if (surface != NULL && surface == s->surface) {
        s->has_focus = true;
        s->focus_serial = serial;
    }
}
static void kb_leave(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* surface) {
    struct session* s = data;
    (void)k;
    (void)serial;
    if (surface == s->surface)
        s->has_focus = false;
}
static void kb_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key, uint32_t state) {
    (void)data;
    (void)k;
    (void)serial;
    (void)time;
    (void)key;
    (void)state;
}
static void kb_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed, uint32_t latched,
                         uint32_t locked, uint32_t group) {
    (void)data;
    (void)k;
    (void)serial;
    (void)depressed;
    (void)latched;
    (void)locked;
    (void)group;
}
static void kb_repeat(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
    (void)data;
    (void)k;
    (void)rate;
    (void)delay;
}
static const struct wl_keyboard_listener seat_keyboard_listener = {kb_keymap, kb_enter, kb_leave,
                                                                   kb_key,    kb_modifiers, kb_repeat};

static void on_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {on_ping};

static void on_surface_configure(void* data, struct xdg_surface* surface, uint32_t serial) {
    struct session* s = data;
    xdg_surface_ack_configure(surface, serial);
    s->configured = true;
}
static const struct xdg_surface_listener xdg_surface_listener = {on_surface_configure};

static void on_toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
    (void)data;
    (void)t;
    (void)w;
    (void)h;
    (void)states;
}
static void on_toplevel_close(void* data, struct xdg_toplevel* t) {
    (void)data;
    (void)t;
}
static const struct xdg_toplevel_listener toplevel_listener = {on_toplevel_configure, on_toplevel_close};

enum { WINDOW_W = 400, WINDOW_H = 300 };

static bool open_window(struct session* s, const char* title, char* why, size_t why_size) {
    if (s->compositor == NULL || s->shm == NULL || s->wm_base == NULL) {
        snprintf(why, why_size, "the compositor offers no windows (wl_compositor, wl_shm, xdg_wm_base)");
        return false;
    }
    if (s->surface != NULL) {
        snprintf(why, why_size, "the window is open already");
        return false;
    }
    const int stride = WINDOW_W * 4;
    const int size = stride * WINDOW_H;
    int fd = memfd_create("wl_keys-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        snprintf(why, why_size, "no memory for the window");
        if (fd >= 0)
            close(fd);
        return false;
    }
    uint32_t* pixels = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        snprintf(why, why_size, "no memory for the window");
        return false;
    }
    for (int i = 0; i < WINDOW_W * WINDOW_H; ++i)
        pixels[i] = 0xff808080u;
    munmap(pixels, (size_t)size);
    struct wl_shm_pool* pool = wl_shm_create_pool(s->shm, fd, size);
    s->buffer = wl_shm_pool_create_buffer(pool, 0, WINDOW_W, WINDOW_H, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);

    s->surface = wl_compositor_create_surface(s->compositor);
    s->xdg_surface = xdg_wm_base_get_xdg_surface(s->wm_base, s->surface);
    xdg_surface_add_listener(s->xdg_surface, &xdg_surface_listener, s);
    s->toplevel = xdg_surface_get_toplevel(s->xdg_surface);
    xdg_toplevel_add_listener(s->toplevel, &toplevel_listener, s);
    xdg_toplevel_set_title(s->toplevel, title);
    xdg_toplevel_set_app_id(s->toplevel, "org.pelmora.TestWindow");
    s->configured = false;
    wl_surface_commit(s->surface);
    while (!s->configured) {
        if (wl_display_dispatch(s->display) < 0) {
            snprintf(why, why_size, "the compositor went away");
            return false;
        }
    }
    wl_surface_attach(s->surface, s->buffer, 0, 0);
    wl_surface_damage(s->surface, 0, 0, WINDOW_W, WINDOW_H);
    wl_surface_commit(s->surface);
    return true;
}

static void close_window(struct session* s) {
    if (s->surface == NULL)
        return;
    xdg_toplevel_destroy(s->toplevel);
    xdg_surface_destroy(s->xdg_surface);
    wl_surface_destroy(s->surface);
    wl_buffer_destroy(s->buffer);
    s->toplevel = NULL;
    s->xdg_surface = NULL;
    s->surface = NULL;
    s->buffer = NULL;
    s->has_focus = false;
}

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
    if (s->surface != NULL) {
        /* Asked in the name of the window that has the keyboard, as a launcher asks. */
        xdg_activation_token_v1_set_surface(token, s->surface);
        if (s->has_focus)
            xdg_activation_token_v1_set_serial(token, s->focus_serial, s->seat);
    }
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
    if (s.wm_base != NULL)
        xdg_wm_base_add_listener(s.wm_base, &wm_base_listener, &s);
    if (s.seat == NULL) {
        fprintf(stderr, "wl_keys: the compositor offers no seat\n");
        return 1;
    }
    if (!make_keymap(&s)) {
        fprintf(stderr, "wl_keys: no keymap (evdev, pc105, us)\n");
        return 1;
    }
    if (s.manager != NULL) {
        s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.manager, s.seat);
        if (!upload_keymap(&s)) {
            fprintf(stderr, "wl_keys: the keymap could not be sent\n");
            return 1;
        }
    } else if (s.fake != NULL) {
        org_kde_kwin_fake_input_authenticate(s.fake, "Pelmora tests", "the operator's keys");
    }
    const bool keys = s.keyboard != NULL || s.fake != NULL;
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
        if (!keys && (strncmp(line, "type ", 5) == 0 || strncmp(line, "key ", 4) == 0)) {
            ok = false;
            snprintf(why, sizeof why, "the compositor offers no virtual keyboard and no fake input");
        } else if (strncmp(line, "type ", 5) == 0) {
            ok = type_text(&s, line + 5, why, sizeof why);
        } else if (strncmp(line, "key ", 4) == 0) {
            ok = key_combo(&s, line + 4, why, sizeof why);
        } else if (strcmp(line, "token") == 0 || strncmp(line, "token ", 6) == 0) {
            ok = get_token(&s, line[5] == ' ' ? line + 6 : NULL, why, sizeof why);
            if (ok)
                answer = s.token;
        } else if (strncmp(line, "window ", 7) == 0) {
            ok = open_window(&s, line + 7, why, sizeof why);
        } else if (strcmp(line, "focused") == 0) {
            /* As the compositor has it now: what it has sent is read first. */
            ok = wl_display_roundtrip(s.display) >= 0;
            answer = s.has_focus ? "yes" : "no";
        } else if (strcmp(line, "close") == 0) {
            close_window(&s);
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
    if (s.keyboard != NULL)
        zwp_virtual_keyboard_v1_destroy(s.keyboard);
    xkb_keymap_unref(s.keymap);
    wl_display_disconnect(s.display);
    return 0;
}
