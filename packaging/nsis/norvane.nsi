; The Windows installer: norvane-server.exe, norvane-cli.exe (and norvane-console.exe when
; built), the README and, on a first install, the demo database with the settings that name
; it, in one folder (default: Program Files\Norvane); optionally the service norvane, started
; at once and with the system. The uninstaller stops and removes the service and everything
; the installer and the programs put in the folder.
;
; makensis defines (scripts/build-installer.sh passes them):
;   VERSION     the product version, e.g. 1.0.0
;   BIN_DIR     the folder with the Windows programs
;   README      the README.md to install
;   OUT_FILE    the installer to write
;   WITH_CONSOLE  defined when BIN_DIR has norvane-console.exe
;
; Command line (besides NSIS's own /S for silent and /D=FOLDER, which must come last):
;   installer:   /NOSERVICE  leave the service out (the default installs and starts it)
;   uninstaller: /KEEPDATA   keep the database, the settings and the log files (without
;                            it, a silent uninstall removes them; an interactive one asks)
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define PRODUCT "Norvane Mobile server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane"
!define SERVICE "norvane"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Norvane"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Norvane"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Runs a command line, its output in the details pane; $0 is its exit status.
!macro Run COMMAND
  DetailPrint `${COMMAND}`
  nsExec::ExecToLog `${COMMAND}`
  Pop $0
!macroend

Section "Server (required)" SecServer
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\norvane-server.exe"
  File "${BIN_DIR}\norvane-cli.exe"
  File "/oname=README.md" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; A first install gets the embedded demo database and the settings files naming it,
  ; unless a database is already set up here.
  ${IfNot} ${FileExists} "$INSTDIR\Configurar.txt"
  ${AndIfNot} ${FileExists} "$INSTDIR\norvane.db"
    !insertmacro Run '"$INSTDIR\norvane-cli.exe" init-db "$INSTDIR\norvane.db" --demo'
    ${If} $0 != 0
      MessageBox MB_ICONEXCLAMATION "Creating the demo database failed (exit status $0); see the details." /SD IDOK
    ${EndIf}
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Norvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\norvane-server.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!ifdef WITH_CONSOLE
Section "Console window" SecConsole
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\norvane-console.exe"
SectionEnd
!endif

Section "Windows service" SecService
  ; The service runs as LocalSystem: the settings files that only their owner (the user
  ; running this installer) may read must let it read them too.
  ${If} ${FileExists} "$INSTDIR\Configurar.txt"
    !insertmacro Run 'icacls "$INSTDIR\Configurar.txt" /grant *S-1-5-18:F'
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\Servidor.txt"
    !insertmacro Run 'icacls "$INSTDIR\Servidor.txt" /grant *S-1-5-18:F'
  ${EndIf}
  ; An earlier installation's service goes first, so that the new one runs this program.
  nsExec::ExecToLog '"$INSTDIR\norvane-server.exe" --uninstall-service'
  Pop $0
  !insertmacro Run '"$INSTDIR\norvane-server.exe" --install-service'
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "Installing the service failed (exit status $0); see the details." /SD IDOK
  ${Else}
    !insertmacro Run 'net start ${SERVICE}'
  ${EndIf}
SectionEnd

LangString DESC_Server ${LANG_ENGLISH} "norvane-server.exe, norvane-cli.exe, the README and, on a first install, the demo database."
LangString DESC_Service ${LANG_ENGLISH} "Run the server as the Windows service norvane, started with the system."
!ifdef WITH_CONSOLE
LangString DESC_Console ${LANG_ENGLISH} "norvane-console.exe: the server with its console window."
!endif
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecServer} $(DESC_Server)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_Service)
!ifdef WITH_CONSOLE
  !insertmacro MUI_DESCRIPTION_TEXT ${SecConsole} $(DESC_Console)
!endif
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSERVICE" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The service first: it holds the program and the database open. It is there when the
  ; installer's service section registered it (or norvane-server --install-service did).
  nsExec::ExecToLog '"$INSTDIR\norvane-server.exe" --uninstall-service'
  Pop $0

  Delete /REBOOTOK "$INSTDIR\norvane-server.exe"
  Delete /REBOOTOK "$INSTDIR\norvane-cli.exe"
  Delete /REBOOTOK "$INSTDIR\norvane-console.exe"
  Delete "$INSTDIR\README.md"

  ; The data goes too unless /KEEPDATA says otherwise or the operator keeps it when asked.
  StrCpy $2 "remove"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/KEEPDATA" $1
  ${IfNot} ${Errors}
    StrCpy $2 "keep"
  ${ElseIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "Remove the database, the settings and the log files in $INSTDIR too?" /SD IDYES IDNO`
    StrCpy $2 "keep"
  ${EndIf}
  ${If} $2 == "remove"
    ; The database and what the programs write beside it: the settings files and the
    ; service's log files.
    Delete "$INSTDIR\norvane.db"
    Delete "$INSTDIR\norvane.db-journal"
    Delete "$INSTDIR\norvane.db-wal"
    Delete "$INSTDIR\norvane.db-shm"
    Delete "$INSTDIR\Configurar.txt"
    Delete "$INSTDIR\Pelko.udl"
    Delete "$INSTDIR\Servidor.txt"
    Delete "$INSTDIR\Porta.txt"
    Delete "$INSTDIR\norvane-server.log"
    Delete "$INSTDIR\norvane-server.log.*"
  ${EndIf}

  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: files of the operator's own stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
