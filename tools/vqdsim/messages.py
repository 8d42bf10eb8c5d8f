"""The server's message catalogue and the code words its messages carry.

A code word packs severity (bits 28-31), the number of distinct
placeholders (24-27), a generic code (16-23), the subsystem (10-15) and the
message's number (0-9).  Messages travel as "client-Message" in the
dictionary form: "code0" (decimal code word), "fmt0" (the format with
"%name%" placeholders) and one variable per placeholder.
"""

import re

INFO, WARN, FAILED, FATAL = 1, 2, 3, 4


class Msg:
    def __init__(self, severity, generic, subsystem, unique, fmt):
        self.severity = severity
        self.generic = generic
        self.subsystem = subsystem
        self.unique = unique
        self.fmt = fmt

    @property
    def names(self):
        seen = []
        for name in re.findall(r'%([^%\']+)%', self.fmt):
            if name not in seen:
                seen.append(name)
        return seen

    @property
    def code(self):
        return ((self.severity << 28) | (min(len(self.names), 15) << 24) |
                (self.generic << 16) | (self.subsystem << 10) | self.unique)

    def text(self, values):
        return re.sub(r'%([^%]+)%', lambda m: str(values.get(m.group(1), '')),
                      self.fmt)


def _m(sev, gen, sub, num, fmt):
    return Msg(sev, gen, sub, num, fmt)


# Generic codes: 1 usage, 2 unknown, 3 context, 4 illegal, 5 not yet,
# 6 protected, 17 empty result, 18 fault.
UNKNOWN_COMMAND = _m(FAILED, 2, 7, 26, 'Unknown command.  Try \'vq help\' '
                     'for info.')
USAGE = _m(FAILED, 1, 7, 27, 'Usage: %usage%')
ZEROSYNC = _m(INFO, 0, 6, 226, 'Workspace %client% has been synced to '
              'zero files.')
NO_SUCH_FILES = _m(WARN, 17, 6, 127, '%path% - no such file(s).')
NOT_IN_VIEW = _m(WARN, 17, 6, 128, '%path% - file(s) not in client view.')
NO_MAPPINGS = _m(WARN, 17, 6, 129, '%path% - no mappings in client view.')
UP_TO_DATE = _m(WARN, 17, 6, 130, '%path% - file(s) up-to-date.')
NO_REV = _m(WARN, 17, 6, 131, '%path% - no file(s) at that revision.')
NOT_UNDER_ROOT = _m(FAILED, 3, 6, 132, 'Path \'%path%\' is not under '
                    'client\'s root \'%root%\'.')
NOT_ON_CLIENT = _m(FAILED, 3, 6, 133, '%path% - file(s) not on client.')
NOT_OPENED = _m(WARN, 17, 6, 134, '%path% - file(s) not opened on this '
                'client.')
NONE_OPENED = _m(WARN, 17, 6, 135, 'File(s) not opened on this client.')
NONE_FOR_EDIT = _m(WARN, 17, 6, 136, 'File(s) not opened for edit.')
BAD_REV = _m(FAILED, 1, 6, 137, 'Invalid revision \'%rev%\'.')

ADDED = _m(INFO, 0, 6, 140, '%depotFile%#%rev% - added as %localPath%')
UPDATED = _m(INFO, 0, 6, 141, '%depotFile%#%rev% - updating %localPath%')
DELETED_AS = _m(INFO, 0, 6, 142, '%depotFile%#%rev% - deleted as '
                '%localPath%')
SYNC_FAILED = _m(FAILED, 18, 6, 143, '%depotFile%#%rev% - the workspace '
                 'refused the file.')
OPENED_FOR = _m(INFO, 0, 6, 150, '%depotFile%#%rev% - opened for %action%')
ALREADY_OPENED = _m(WARN, 3, 6, 151, '%depotFile% - currently opened for '
                    '%action%')
CANT_ADD_EXISTING = _m(WARN, 3, 6, 152, '%depotFile% - can\'t add existing '
                       'file')
CANT_EDIT = _m(WARN, 3, 6, 153, '%depotFile% - can\'t %action% (no such '
               'file at head)')
ADD_REFUSED = _m(FAILED, 18, 6, 154, '%depotFile% - the workspace refused '
                 'the file.')
REVERTED = _m(INFO, 0, 6, 155, '%depotFile%#%rev% - was %action%, reverted')
ABANDONED = _m(INFO, 0, 6, 156, '%depotFile%#none - was add, abandoned')
LOCKING = _m(INFO, 0, 6, 157, '%depotFile% - locking')
LOCKED_BY = _m(INFO, 0, 6, 158, '%depotFile% - already locked by '
               '%user%@%client%')
REOPENED = _m(INFO, 0, 6, 159, '%depotFile%#%rev% - reopened; %change%')
OPENED_LOCKED = _m(FAILED, 6, 6, 160, '%depotFile% - locked by '
                   '%user%@%client%')
UNLOCKING = _m(INFO, 0, 6, 161, '%depotFile% - unlocking')
NOT_LOCKED = _m(WARN, 17, 6, 162, '%depotFile% - file not locked')

CLIENT_SAVED = _m(INFO, 0, 6, 170, 'Client %client% saved.')
CLIENT_SAME = _m(INFO, 0, 6, 171, 'Client %client% not changed.')
CLIENT_OWNED = _m(FAILED, 6, 6, 172, 'Client \'%client%\' is owned by '
                  '\'%owner%\'.')
CLIENT_DELETED = _m(INFO, 0, 6, 173, 'Client %client% deleted.')
CLIENT_HAS_OPENED = _m(FAILED, 3, 6, 174, 'Client \'%client%\' has files '
                       'opened.')
NO_SUCH_CLIENT = _m(FAILED, 2, 6, 175, 'Client \'%client%\' doesn\'t exist.')
WRONG_HOST = _m(FAILED, 6, 6, 228, 'Client \'%client%\' can only be used from '
                'host \'%host%\'.')
FORM_ERROR = _m(FAILED, 1, 4, 47, '%text%')
USER_SAVED = _m(INFO, 0, 6, 176, 'User %user% saved.')

CHANGE_DELETED = _m(INFO, 0, 6, 180, 'Change %change% deleted.')
CHANGE_UNKNOWN = _m(FAILED, 2, 6, 181, 'Change %change% unknown.')
CHANGE_HAS_FILES = _m(FAILED, 3, 6, 182, 'Change %change% has %count% open '
                      'file(s) associated with it and can\'t be deleted.')
CHANGE_NOT_OURS = _m(FAILED, 6, 6, 183, 'Change %change% belongs to client '
                     '%client%.')
CHANGE_SUBMITTED = _m(FAILED, 3, 6, 184, 'Change %change% is already '
                      'committed.')
SUBMITTING = _m(INFO, 0, 6, 185, 'Submitting change %change%.')
SUBMIT_FILE = _m(INFO, 0, 6, 186, '%action% %depotFile%#%rev%')
SUBMITTED = _m(INFO, 0, 6, 187, 'Change %change% submitted.')
NO_FILES = _m(FAILED, 17, 6, 188, 'No files to submit.')
SUBMIT_FAILED = _m(FAILED, 18, 6, 189, 'Submit failed -- fix problems above '
                   'then use \'vq submit -c %change%\'.')
SEND_FAILED = _m(FAILED, 18, 6, 190, '%depotFile% - the workspace file '
                 'could not be read.')
MERGES_PENDING = _m(FAILED, 3, 6, 191, 'Merges still pending -- use '
                    '\'resolve\' to merge files.')
NO_DESCRIPTION = _m(FAILED, 1, 6, 192, 'Change description missing.  You '
                    'must enter one.')

ALREADY_INTEGRATED = _m(WARN, 17, 6, 200, '%toFile% - all revision(s) '
                        'already integrated.')
INTEGRATED = _m(INFO, 0, 6, 201, '%toFile%#%toRev% - %how% from '
                '%fromFile%#%fromRev%')
NEEDS_D = _m(FAILED, 3, 6, 202, '%toFile% - can\'t integrate over a deleted '
             'file without -d or -f.')
NO_SOURCE = _m(WARN, 17, 6, 203, '%fromFile% - no such file(s).')
NO_RESOLVE = _m(WARN, 17, 6, 204, '%path% - no file(s) to resolve.')
RESOLVED = _m(INFO, 0, 6, 205, '%localPath% - resolved (accept yours)')

LOGIN_NOT_NEEDED = _m(WARN, 17, 6, 210, '\'login\' not necessary, no '
                      'password set for this user.')
LOGGED_IN = _m(INFO, 0, 6, 211, 'User %user% logged in.')
LOGGED_OUT = _m(INFO, 0, 6, 212, 'User %user% logged out.')
BAD_PASSWORD = _m(FAILED, 6, 6, 213, 'Password invalid.')
PASSWORD_NEEDED = _m(FAILED, 6, 6, 214, 'Vorquill password (VQPASSWD) '
                     'invalid or unset.')
NO_SUCH_USER = _m(FAILED, 2, 6, 215, 'User %user% doesn\'t exist.')
ENTER_PASSWORD = 'Enter password: '
EXCLUSIVE = _m(FAILED, 6, 6, 220, '%depotFile% - can\'t %action% exclusive '
               'file already opened by %user%@%client%')
WILDCARD_ADD = _m(FAILED, 1, 6, 221, 'Can\'t add filenames with wildcards '
                  '[@#%%*] in them.')
MOVED = _m(INFO, 0, 6, 222, '%toFile%#%rev% - moved from %fromFile%#%frev%')
MOVE_NEEDS_OPEN = _m(FAILED, 3, 6, 223, '%depotFile% - not opened for edit '
                     'or add; use \'edit\' first.')
TARGET_EXISTS = _m(FAILED, 3, 6, 224, '%depotFile% - can\'t move to an '
                   'existing file.')
MOVE_REFUSED = _m(FAILED, 18, 6, 225, '%depotFile% - the workspace could not '
                  'move the file.')
NO_SUCH_CHANGE_OPEN = _m(FAILED, 2, 6, 227, 'Change %change% unknown.')
