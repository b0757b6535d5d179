# Prepares the TAP-Windows adapter for the overlay and prints "IFACE=<name>" with the name of the
# adapter the edge daemon should attach to. Runs elevated. Another product (a VPN client) may
# own TAP-Windows adapters of its own on the same machine: those are never taken, renamed or
# changed. Only an adapter already named for us (the wanted name or a numbered variant of it,
# from an earlier run) is used; otherwise the script creates a new adapter of its own with the
# driver's installer tool and names that one. The caller reads only the IFACE= line; everything
# else is log text.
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

# Ours: named exactly as wanted, or "<wanted> <n>" from an earlier run's fallback.
function Get-OurAdapter([object[]]$Taps) {
  $exact = $Taps | Where-Object { $_.Name -eq $Iface } | Select-Object -First 1
  if ($exact) { return $exact }
  $Taps | Where-Object { $_.Name -match ('^' + [regex]::Escape($Iface) + ' [2-9]$') } | Select-Object -First 1
}

$tap = Get-OurAdapter (Get-TapAdapters)
if (-not $tap) {
  # A new adapter of our own: whatever TAP adapter appears that was not there before.
  $before = @((Get-TapAdapters) | ForEach-Object { $_.InterfaceGuid })
  Write-Output "Creating a TAP adapter from $Inf"
  & $TapInstall install $Inf $HardwareId 2>&1 | ForEach-Object { Write-Output $_ }
  $created = $null
  for ($try = 0; $try -lt 10 -and -not $created; $try++) {
    Start-Sleep -Seconds 1
    $created = (Get-TapAdapters) | Where-Object { $before -notcontains $_.InterfaceGuid } | Select-Object -First 1
  }
  if (-not $created) {
    Write-Output 'No new TAP adapter after the driver installation.'
    exit 1
  }
  $wanted = $Iface
  for ($n = 2; $n -le 9; $n++) {
    $holder = Get-NetAdapter -Name $wanted -IncludeHidden -ErrorAction SilentlyContinue
    if (-not $holder) { break }
    $wanted = "$Iface $n"
  }
  Write-Output "Naming the new adapter '$($created.Name)' '$wanted'"
  Rename-NetAdapter -Name $created.Name -NewName $wanted -ErrorAction SilentlyContinue
  $tap = Get-NetAdapter -InterfaceIndex $created.InterfaceIndex -ErrorAction SilentlyContinue
  if (-not $tap) { $tap = $created }
}

if ($tap.Status -eq 'Disabled') {
  Write-Output "Enabling '$($tap.Name)'"
  Enable-NetAdapter -Name $tap.Name -Confirm:$false -ErrorAction SilentlyContinue
}

Write-Output "IFACE=$($tap.Name)"
exit 0
