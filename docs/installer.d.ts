// Type declarations of what Foyer gives every installer page: the `installer` object, download
// objects, extraction jobs, dictionaries, the relay functions and the page events.
//
// Put this file beside your page scripts (or name it in your jsconfig.json / tsconfig.json) and
// your editor completes and checks your calls. Plain JavaScript is checked too with
// "checkJs": true, or with `// @ts-check` at the top of a script. Automation scripts of unattended
// runs, each a scope of its own, are checked apart with "moduleDetection": "force" (the guide's
// chapter 15). The guide, docs/authoring.md, says what each call does, what it gives back when it
// fails and which log line it writes.

export {};

declare global {
  /** A yes-or-no result: 1 for yes, 0 for no. (As an argument, any true value is yes.) */
  type InstallerFlag = 0 | 1;

  /** A value a dictionary can hold: what a property list holds. */
  type InstallerValue = string | number | boolean | Date | Uint8Array | InstallerValue[] | InstallerDictionary;

  /**
   * A dictionary from "fileAttributes", "plistContents", "diskImageInfo" or "diskInfo", or found
   * inside one. Its entries are read only through objectForKey, never as properties.
   */
  interface InstallerDictionary {
    /** The entry's value, or undefined when the key is absent. */
    objectForKey(key: string): InstallerValue | undefined;
  }

  /** A download made by installer.download: not started until start() is called. */
  interface InstallerDownload {
    /**
     * A download is a function to the page: calling it does nothing but log
     * "invokeDefaultMethodWithArguments:(...)", and gives undefined. Frameworks call a function
     * they are given as state (React's and Preact's useState and setState do), so with this
     * signature `useState(download)` types its state as undefined and the use that follows is an
     * error: keep one in a ref, or give it as `setState(() => download)`.
     */
    (...values: unknown[]): undefined;

    /** The URL as the page gave it. */
    readonly source: string;
    /** The file written: a name beside the one asked for when that existed already. */
    readonly destination: string;
    /** The size the server stated, -1 when it stated none. */
    readonly length: number;
    /** Bytes received so far. */
    readonly receivedLength: number;
    /** The media type the server stated, without parameters ("application/zip"). */
    readonly MIMEType: string;

    /** Called when the transfer begins; without it the page gets the event "downloadStarted". */
    onStart: ((download: InstallerDownload) => void) | null;
    /** Called for each chunk received, with the chunk's size; else "downloadStarted" with `received`. */
    onData: ((download: InstallerDownload, length: number) => void) | null;
    /** Called when the transfer fails, with the error's text; else the event "downloadFailed". */
    onFailure: ((download: InstallerDownload, error: string) => void) | null;
    /** Called when the file is complete; else the event "downloadSuccess". */
    onSuccess: ((download: InstallerDownload) => void) | null;
    /** Called after failure or success; else the event "downloadComplete". */
    onComplete: ((download: InstallerDownload) => void) | null;

    /** Begins a fresh transfer of `source` into `destination`. */
    start(): void;
    /** Stops the transfer, keeping what it needs to continue; no notification. */
    pause(): void;
    /** Continues a paused transfer, or starts afresh when it cannot continue. */
    resume(): void;
    /** Stops the transfer and removes the file at `destination`; no notification. */
    cancel(): void;
  }

  /** An extraction job made by installer.extract: not started until start() is called. */
  interface InstallerExtractionJob {
    /** Calling a job does nothing but log, as calling a download does. */
    (...values: unknown[]): undefined;

    /** The archive's path. */
    readonly source: string;
    /** The folder it unpacks into. */
    readonly destination: string;

    /** Called when the job begins; else the event "extractionStarted". */
    onStart: ((job: InstallerExtractionJob) => void) | null;
    /** Called when the archive could not be unpacked whole; else the event "extractionFailed". */
    onFailure: ((job: InstallerExtractionJob) => void) | null;
    /** Called when every entry has been written; else the event "extractionSucceeded". */
    onSuccess: ((job: InstallerExtractionJob) => void) | null;
    /** Called after failure or success; else the event "extractionCompleted". */
    onComplete: ((job: InstallerExtractionJob) => void) | null;
    /** Foyer's own: how far it is, at most ten a second and once at the end; else "extractionProgress". */
    onProgress:
      | ((job: InstallerExtractionJob, entriesDone: number, entriesTotal: number, bytesDone: number, bytesTotal: number) => void)
      | null;

    /** Unpacks on a thread of its own and returns at once. Each call is another run. */
    start(): void;
  }

  /** Which stream of a command a line came from. */
  type InstallerCommandStream = "stdout" | "stderr";

  /** A command made by installer.command (Foyer's own): not started until start() is called. */
  interface InstallerCommand {
    /** Calling a command does nothing but log, as calling a download does. */
    (...values: unknown[]): undefined;

    /** The program's path, as the page gave it. */
    readonly path: string;
    /** Its arguments, each as text. */
    readonly arguments: string[];
    /** Null until the run ended: the exit status, a signal's number, or -1. */
    readonly exitStatus: number | null;
    /** The number of the signal that ended the run (15 when cancelled); null otherwise, and while it runs. */
    readonly signal: number | null;
    /** Run through pkexec when the bundle sets FoyerAllowsElevation; read by start(). */
    elevated: boolean;

    /** Called for each line of its output; else the event "commandOutput". */
    onOutput: ((command: InstallerCommand, line: string, stream: InstallerCommandStream) => void) | null;
    /** Called once it ended, after its last line; else the event "commandCompleted". */
    onComplete: ((command: InstallerCommand, status: number) => void) | null;

    /** Starts it and returns at once; does nothing while it runs. */
    start(): void;
    /** SIGTERM to it and what it started, then SIGKILL after 5 seconds; onComplete follows once all are gone. */
    cancel(): void;
  }

  /** A menu entry for installer.addDesktopEntry (Foyer's own), in the Desktop Entry format's key names. */
  interface InstallerDesktopEntry {
    /** The name in the menu. */
    Name: string;
    /** The program and its arguments, each quoted by Foyer; a string is the program alone. */
    Exec: string | string[];
    /** The path of a PNG or SVG file the install wrote; it goes into the hicolor icon theme. */
    Icon: string;
    Comment?: string;
    /** An array, or "A;B;". */
    Categories?: string | string[];
    MimeType?: string | string[];
    Terminal?: boolean;
    StartupWMClass?: string;
    /** The desktop file id; the bundle's CFBundleIdentifier without it. */
    Id?: string;
    Uninstall?: false;
  }

  /** The entry that runs `foyer --uninstall` for this bundle, named "Uninstall <CFBundleName>". */
  interface InstallerUninstallEntry {
    Uninstall: true;
    /** The whole name, in place of "Uninstall <CFBundleName>". */
    Name?: string;
    Icon?: string;
    Comment?: string;
    Categories?: string | string[];
    /** The desktop file id; "<CFBundleIdentifier>.Uninstall" without it. */
    Id?: string;
  }

  /** The page's script object: every page has its own, as the global `installer`. */
  interface Installer {
    // Logging, environment and system facts

    /** Writes the message to the log, as it is. */
    log(message: unknown): void;
    /** A value of the environment dictionary, or null. */
    getenv(key: string): string | null;
    /** Sets a value of the environment dictionary; null removes the name. */
    setenv(key: string, value: string | null): void;
    /** Removes a name from the environment dictionary. */
    unsetenv(key: string): void;
    /** The system's name ("Linux"). */
    osName(): string;
    /** The system's version (VERSION_ID of /etc/os-release), or null. */
    osVersion(): string | null;
    /** The user's first preferred language ("de-DE"); "en" in the C and POSIX locales. */
    osLanguage(): string;
    /** Bytes of physical memory. */
    osMemory(): number;
    /** The number of processors. */
    osProcessors(): number;
    /** The installer bundle's folder. */
    bundlePath(): string;

    // Moving between extensions, and quitting

    /** Shows the next extension of the list. */
    forward(): void;
    /** Whether this page has an extension after it. */
    canGoForward(): InstallerFlag;
    /** Shows the previous extension of the list. */
    back(): void;
    /** Whether this page has an extension before it. */
    canGoBack(): InstallerFlag;
    /** Shows the extension of that name; only the shown page may call it. */
    goTo(name: string): void;
    /** The name of the extension shown in the window. */
    visibleExtension(): string;
    /** Quits at once. */
    quit(): void;
    /** Asks the user first; returns only when the user declines. */
    quitWithConfirm(): void;

    // The window

    /** Sets the window's outer size and centres it. */
    setWindowSize(width: number, height: number): void;
    /** Takes the window off the screen. */
    hide(): void;
    /** Brings the window back, in front, centred. */
    show(): void;
    /** Sets the window's title. */
    setTitle(title: string): void;

    // Files

    /** Makes a folder and its missing parents; 1 also when it exists. */
    createDirectory(path: string): InstallerFlag;
    /** Whether anything exists at the path (links followed). */
    itemExists(path: string): InstallerFlag;
    /** Whether anything exists at the path: a folder counts too. */
    isFile(path: string): InstallerFlag;
    /** Whether a folder (or a link to one) exists at the path. */
    isDirectory(path: string): InstallerFlag;
    /** Copies, replacing whatever is at the destination. */
    copyItem(source: string, destination: string): InstallerFlag;
    /** Moves; fails when the destination exists. */
    moveItem(source: string, destination: string): InstallerFlag;
    /** Removes a file, or a folder with everything in it. */
    removeItem(path: string): InstallerFlag;
    /** Makes a symbolic link at `linkPath` that points to `target`. */
    symlink(linkPath: string, target: string): InstallerFlag;
    /** The file system that holds the path: its size, free space, nodes; or null. */
    fileAttributes(path: string): InstallerDictionary | null;
    /** The file's text, its encoding found from the file; or null. */
    fileContents(path: string): string | null;
    /** A property list file whose top level is a dictionary, or null. */
    plistContents(path: string): InstallerDictionary | null;
    /** Shows the item in the file manager; 0 when nothing is there. */
    showItem(path: string): InstallerFlag;
    /** Writes the text as UTF-8, atomically, replacing the file. */
    writeFile(text: string, path: string): InstallerFlag;

    // Commands and applications

    /** Runs a program (no shell, no PATH search) with the environment dictionary; its exit status, or -1. */
    runCommand(launchPath: string, args: ArrayLike<unknown> | null, elevated: boolean | number): number;
    /** Opens a URL with the desktop's default application. */
    openBrowser(url: string): void;
    /** The application IDs of running applications, or null. */
    runningApplications(): string[] | null;
    /** The desktop entry of an installed application, or null. */
    findApplicationByBundleId(identifier: string): string | null;
    /** Whether an application with that ID runs. */
    applicationIsRunning(identifier: string): InstallerFlag;
    /** Asks the first running instance to quit and waits for it; 0 when none runs. */
    quitApplicationByBundleId(identifier: string): InstallerFlag;
    /** Ends the first running instance at once and waits for it; 0 when none runs. */
    terminateApplicationByBundleId(identifier: string): InstallerFlag;

    // Disk images

    /** Attaches a disk image; the mount point of its first mounted volume, or null. */
    attach(imagePath: string, noBrowse: boolean | number, noAutoOpen: boolean | number): string | null;
    /** Detaches by mount point or device. */
    detach(target: string): InstallerFlag;
    /** The disk image tool's description of an image, or null. */
    diskImageInfo(imagePath: string): InstallerDictionary | null;
    /** The attached images ("images"), or null. */
    diskInfo(): InstallerDictionary | null;

    // Archives and downloads

    /**
     * The entry names of an archive, in order, or null when it cannot be read. Formats: zip, tar,
     * cpio, ISO 9660, 7-Zip ...; archives compressed as a whole (.tar.gz, .tar.bz2, .tar.xz,
     * .tar.zst, .tar.lz4, .tar.lzma) only when Info.plist sets FoyerCompressedArchives (Foyer's own).
     */
    filesInArchive(archivePath: string): string[] | null;
    /** An extraction job, not started; it reads the formats filesInArchive reads. */
    extract(archivePath: string, destination: string): InstallerExtractionJob | null;
    /** A download, probed but not started; null when the server cannot be reached. */
    download(url: string, destination: string): InstallerDownload | null;

    // Dialogs

    /** A message with one button; returns when it is pressed. */
    alert(title: string, message: string): void;
    /** A message with "Ok" and "Cancel"; returns when either is pressed, telling neither. */
    confirm(title: string, message: string): void;

    // Foyer's own calls (the guide's chapter "Foyer's own calls")

    /** The desktop's folder chooser; the chosen absolute path, or null when cancelled. */
    chooseFolder(title: string, startPath: string | null): string | null;
    /** The desktop's file chooser, showing files matching any of the glob patterns (all: null). */
    chooseFile(title: string, startPath: string | null, patterns: string[] | null): string | null;
    /** A command object, not started; null for a null path. */
    command(launchPath: string, args: unknown[] | null): InstallerCommand | null;

    // Foyer's own calls for unattended runs

    /** True in a run started with --unattended: nobody is at the screen. */
    isUnattended(): boolean;
    /** The process's exit status (0 to 255) once the installer quits, and why, for the report. */
    setExitStatus(status: number, reason?: string): void;

    // Foyer's own calls for the language of the shell's texts

    /** Switches the shell's own texts (its alerts, the choosers' buttons) to `code` ("de",
     * "pt-BR"); true when the shell has that translation (English always), false and nothing
     * changed otherwise. Every page then hears "languageChanged". */
    setLanguage(code: string): boolean;
    /** The code as last set, else the system's language as the shell's translations map it. */
    language(): string;

    // Foyer's own call for what the install leaves on the desktop

    /** Writes a menu entry and its icon into the user's (root: the machine's) menu; its path, or null. */
    addDesktopEntry(entry: InstallerDesktopEntry | InstallerUninstallEntry): string | null;

    // Foyer's own calls for what outlives the run (the guide's chapter "After the install")

    /** Adds what a command made at the path (a folder with its contents) to the receipt. */
    recordInstalledItem(path: string): boolean;
    /** The receipt as this run found it ("version", "date", "complete", "items"), or null. */
    installedVersion(): InstallerDictionary | null;
    /** Removes the installed version as foyer --uninstall does, asking nothing; true when all went. */
    uninstallInstalled(): boolean;
  }

  /** The detail of every download event. */
  interface InstallerDownloadEventDetail {
    source: string;
    destination: string;
    length: number;
    receivedLength: number;
    MIMEType: string;
  }

  /** "downloadStarted" as the data notification: the chunk's size in `received`. */
  interface InstallerDownloadDataEventDetail extends InstallerDownloadEventDetail {
    received?: number;
  }

  interface InstallerDownloadFailureEventDetail extends InstallerDownloadEventDetail {
    error: string;
  }

  interface InstallerExtractionEventDetail {
    source: string;
    destination: string;
  }

  interface InstallerCommandOutputEventDetail {
    path: string;
    line: string;
    stream: InstallerCommandStream;
  }

  interface InstallerCommandCompletionEventDetail {
    path: string;
    status: number;
  }

  interface InstallerExtractionProgressEventDetail extends InstallerExtractionEventDetail {
    entriesDone: number;
    entriesTotal: number;
    bytesDone: number;
    bytesTotal: number;
  }

  /** The detail of "languageChanged": the code as set. */
  interface InstallerLanguageEventDetail {
    language: string;
  }

  interface DocumentEventMap {
    /** The page's document has loaded. Sent again after every reload. */
    pluginInit: CustomEvent<null>;
    /** The page has come into the window. */
    pluginShow: CustomEvent<null>;
    /** The page is about to leave the window. */
    pluginHide: CustomEvent<null>;
    /** The installer is quitting. */
    pluginUninit: CustomEvent<null>;

    /** A download began, or (with `received`) a chunk arrived, and no callback was set. */
    downloadStarted: CustomEvent<InstallerDownloadDataEventDetail>;
    downloadFailed: CustomEvent<InstallerDownloadFailureEventDetail>;
    downloadSuccess: CustomEvent<InstallerDownloadEventDetail>;
    downloadComplete: CustomEvent<InstallerDownloadEventDetail>;

    extractionStarted: CustomEvent<InstallerExtractionEventDetail>;
    extractionFailed: CustomEvent<InstallerExtractionEventDetail>;
    extractionSucceeded: CustomEvent<InstallerExtractionEventDetail>;
    extractionCompleted: CustomEvent<InstallerExtractionEventDetail>;

    /** Foyer's own: how far a job is, when no callback was set. */
    extractionProgress: CustomEvent<InstallerExtractionProgressEventDetail>;
    /** Foyer's own: a line of a command's output, when no callback was set. */
    commandOutput: CustomEvent<InstallerCommandOutputEventDetail>;
    /** Foyer's own: a command ended, when no callback was set. */
    commandCompleted: CustomEvent<InstallerCommandCompletionEventDetail>;
    /** Foyer's own: the shell's texts are in another language now (sent to every page). */
    languageChanged: CustomEvent<InstallerLanguageEventDetail>;
  }

  /** The page's script object. Inner frames have none. */
  var installer: Installer;

  // The relay functions through which the shell calls a callback stored on a job or a download.
  // A page may replace them, but need not know them.
  function _onExtractionStart(job: InstallerExtractionJob): void;
  function _onExtractionFailure(job: InstallerExtractionJob): void;
  function _onExtractionSuccess(job: InstallerExtractionJob): void;
  function _onExtractionComplete(job: InstallerExtractionJob): void;
  function _onExtractionProgress(
    job: InstallerExtractionJob, entriesDone: number, entriesTotal: number, bytesDone: number, bytesTotal: number): void;
  function _onDownloadStart(download: InstallerDownload): void;
  function _onDownloadData(download: InstallerDownload, length: number): void;
  function _onDownloadFailure(download: InstallerDownload, error: string): void;
  function _onDownloadSuccess(download: InstallerDownload): void;
  function _onDownloadComplete(download: InstallerDownload): void;
  function _onCommandOutput(command: InstallerCommand, line: string, stream: InstallerCommandStream): void;
  function _onCommandComplete(command: InstallerCommand, status: number): void;
}
