# Prepares the TAP-Windows adapter for the overlay and prints "IFACE=<name>" with the name of the
# adapter the edge daemon should attach to. Runs elevated; installs the driver when no TAP adapter
# exists, enables the adapter and gives it the wanted name (or a numbered variant when another
# adapter holds that name). The caller reads only the IFACE= line; everything else is log text.
param(
  [Parameter(Mandatory = $true)][string]$Inf,
  [Parameter(Mandatory = $true)][string]$TapInstall,
  [Parameter(Mandatory = $true)][string]$Iface
)

$ErrorActionPreference = 'Continue'
$HardwareId = 'tap0901'

function Get-TapAdapters {
  @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue |
    Where-Object { $_.InterfaceDescription -like 'TAP-Windows Adapter V9*' })
}

$taps = Get-TapAdapters
if ($taps.Count -eq 0) {
  Write-Output "Installing the TAP driver from $Inf"
  & $TapInstall install $Inf $HardwareId 2>&1 | ForEach-Object { Write-Output $_ }
  Start-Sleep -Seconds 2
  $taps = Get-TapAdapters
}
if ($taps.Count -eq 0) {
  Write-Output 'No TAP adapter after the driver installation.'
  exit 1
}

# Prefer an adapter that already carries the name or a numbered variant of it (an earlier run's
# fallback); otherwise take the first one and name it.
$tap = $taps | Where-Object { $_.Name -eq $Iface } | Select-Object -First 1
if (-not $tap) {
  $tap = $taps | Where-Object { $_.Name -like "$Iface *" } | Select-Object -First 1
}
if (-not $tap) {
  $tap = $taps[0]
  $wanted = $Iface
  for ($n = 2; $n -le 9; $n++) {
    $holder = Get-NetAdapter -Name $wanted -IncludeHidden -ErrorAction SilentlyContinue
    if (-not $holder) { break }
    $wanted = "$Iface $n"
  }
  Write-Output "Renaming '$($tap.Name)' to '$wanted'"
  Rename-NetAdapter -Name $tap.Name -NewName $wanted -ErrorAction SilentlyContinue
  $renamed = Get-NetAdapter -InterfaceIndex $tap.InterfaceIndex -ErrorAction SilentlyContinue
  if ($renamed) { $tap = $renamed }
}

if ($tap.Status -eq 'Disabled') {
  Write-Output "Enabling '$($tap.Name)'"
  Enable-NetAdapter -Name $tap.Name -Confirm:$false -ErrorAction SilentlyContinue
}

Write-Output "IFACE=$($tap.Name)"
exit 0
