#!/usr/bin/python3
"""Asks a real desktop client for thumbnails, as a file manager does.

  ask_client.py tumbler FLAVOR URI MIME [URI MIME...]
      tumbler over D-Bus (org.freedesktop.thumbnails.Thumbnailer1): one
      Queue call, then waits for Finished.
  ask_client.py gnome FLAVOR URI MIME [URI MIME...]
      GNOME's thumbnail factory (GnomeDesktop 3.0), which runs the
      thumbnailers under bubblewrap, saving each thumbnail to the cache.
  ask_client.py lookup FLAVOR URI [URI...]
      the factory's cache lookup: the thumbnail path found for each URI.

Prints one line per URI, "ok URI PATH" or "failed URI REASON"; the status
is 0 when every URI is ok.
"""
import os
import sys

import gi
from gi.repository import Gio, GLib


def mtime(uri):
    return int(os.stat(GLib.filename_from_uri(uri)[0]).st_mtime)


def ask_tumbler(flavor, pairs):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    proxy = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.NONE, None,
                                   'org.freedesktop.thumbnails.Thumbnailer1',
                                   '/org/freedesktop/thumbnails/Thumbnailer1',
                                   'org.freedesktop.thumbnails.Thumbnailer1', None)
    results = {}
    loop = GLib.MainLoop()

    def on_signal(_proxy, _sender, name, params):
        if name == 'Ready':
            for uri in params[1]:
                results.setdefault(uri, ('ok', ''))
        elif name == 'Error':
            for uri in params[1]:
                results[uri] = ('failed', f'{params[2]}: {params[3]}')
        elif name == 'Finished':
            loop.quit()

    proxy.connect('g-signal', on_signal)
    uris = [u for u, _ in pairs]
    mimes = [m for _, m in pairs]
    proxy.call_sync('Queue', GLib.Variant('(asasssu)', (uris, mimes, flavor, 'default', 0)),
                    Gio.DBusCallFlags.NONE, 60000, None)
    GLib.timeout_add_seconds(120, loop.quit)
    loop.run()
    return results


def factory(flavor):
    gi.require_version('GnomeDesktop', '3.0')
    from gi.repository import GnomeDesktop
    size = {'normal': GnomeDesktop.DesktopThumbnailSize.NORMAL,
            'large': GnomeDesktop.DesktopThumbnailSize.LARGE}[flavor]
    return GnomeDesktop.DesktopThumbnailFactory.new(size)


def ask_gnome(flavor, pairs):
    f = factory(flavor)
    results = {}
    for uri, mime in pairs:
        t = mtime(uri)
        if not f.can_thumbnail(uri, mime, t):
            results[uri] = ('failed', 'no thumbnailer for ' + mime)
            continue
        try:
            pixbuf = f.generate_thumbnail(uri, mime, None)
        except GLib.Error as e:
            results[uri] = ('failed', e.message)
            continue
        if pixbuf is None:
            results[uri] = ('failed', 'no picture')
            continue
        f.save_thumbnail(pixbuf, uri, t, None)
        results[uri] = ('ok', f'{pixbuf.get_width()}x{pixbuf.get_height()}')
    return results


def lookup(flavor, uris):
    f = factory(flavor)
    results = {}
    for uri in uris:
        path = f.lookup(uri, mtime(uri))
        results[uri] = ('ok', path) if path else ('failed', 'not in the cache')
    return results


def main():
    mode, flavor, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    if mode == 'lookup':
        uris = rest
        results = lookup(flavor, uris)
    else:
        pairs = list(zip(rest[0::2], rest[1::2]))
        uris = [u for u, _ in pairs]
        results = (ask_tumbler if mode == 'tumbler' else ask_gnome)(flavor, pairs)
    ok = True
    for uri in uris:
        state, detail = results.get(uri, ('failed', 'no answer'))
        ok = ok and state == 'ok'
        print(state, uri, detail)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
