#pragma once

#include <QString>
#include <QStringList>

namespace relay {

// Where the console's two files are. A portable copy (a build folder, an unpacked copy the
// user may write) keeps both beside the program. An installed one keeps comm.set in the
// user's configuration folder, and reads comm.ports from there, else from the system's.
struct ConfigLocations
{
    QString settingsFolder;     // holds comm.set; comm.set is written only here. Empty: none (no HOME)
    QStringList commPortsPaths; // the first of these that is a regular file is read
    bool portable = true;

    // Both files in programFolder.
    static ConfigLocations portableIn(const QString &programFolder);
    // comm.set in userFolder; comm.ports in userFolder, else systemCommPorts.
    static ConfigLocations installed(const QString &userFolder, const QString &systemCommPorts);

    // The rule for a program in programFolder, for this user: installed when the folder is the
    // install prefix's program folder (or lies under the prefix) or when the user may not write
    // it, portable otherwise.
    static ConfigLocations forProgramFolder(const QString &programFolder);

    // The decision on its own: installed when programFolder is installPrefix or under it, or
    // is not writable.
    static bool isInstalledFolder(const QString &programFolder, const QString &installPrefix, bool writable);

    QString commSetPath() const; // empty without a settings folder
};

// $XDG_CONFIG_HOME/relay-console when that is an absolute path, else ~/.config/relay-console,
// whichever program asks; empty when HOME is not set (or not absolute) either.
QString userConfigFolder();
// /etc/relay-console/comm.ports (after the install prefix's configuration folder).
QString systemCommPortsPath();

} // namespace relay
