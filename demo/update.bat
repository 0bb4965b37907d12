@echo off
rem Stands in for the real update script: shows what the launcher handed over.
echo update.bat is running.
echo   QVINSTALLROOT=%QVINSTALLROOT%
echo   QVCDROOT=%QVCDROOT%
echo update.bat ends with exit code 42.
exit /b 42
