"""Another program holds 127.0.0.1:45300 when pelmora starts: the status line says that the
video is not published and why, and stays so. Run by run.sh with --port-held --alive.
"""

import time

import pelmora_harness as p

TAKEN = "Sin vídeo: otro programa ocupa el puerto 45300. Anota los números cantados, cierra ese programa y vuelve a abrir Pelmora."


def main():
    status = p.StatusLine()
    i, _ = status.wait_for(TAKEN, 0, 90)
    # The publisher starts a second later and withdraws its source (the channel has closed):
    # the line keeps saying why, the one thing the operator can act on.
    time.sleep(3)
    if status.texts()[i:] != [TAKEN]:
        raise p.CheckFailed("the line changed to %s" % status.texts()[i:])
    p.log("ok: %r, and nothing else since" % TAKEN)


if __name__ == "__main__":
    p.main(main)
