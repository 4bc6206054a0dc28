"""Another local user's files: what they may leave where the user's cordel looks."""
import os


def give_away(path, uid=65534):
    """Makes path and everything below it, links included, another user's (nobody's unless uid says)."""
    os.lchown(path, uid, uid)
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(top, name), uid, uid)
