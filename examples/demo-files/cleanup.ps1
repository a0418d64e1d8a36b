# A harmless placeholder: the demo policy refuses .ps1 files by their type.
Write-Output "cleanup"
