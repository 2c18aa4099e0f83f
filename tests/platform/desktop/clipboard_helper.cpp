// Test helper: another program on the same display.
//   clipboard_helper read        prints the clipboard's text and exits
//   clipboard_helper hold FILE   makes FILE's text the clipboard's, prints "ready" and serves
//                                it until it is killed
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) return 2;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (std::strcmp(argv[1], "read") == 0) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return 1;
        std::fwrite(text, 1, std::strlen(text), stdout);
        g_free(text);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "hold") == 0 && argc >= 3) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        std::puts("ready");
        std::fflush(stdout);
        gtk_main();
        return 0;
    }
    return 2;
}
