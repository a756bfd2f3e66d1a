# Compiled-in settings: nothing of these is read at run time.
set(VELORIN_UPDATE_ENDPOINT
    "https://updates.velorin.invalid/updater/{{target}}/{{arch}}/{{current_version}}"
    CACHE STRING "Update endpoint template")
# Public half of the project's update-signing key (minisign public-key file, base64).
set(VELORIN_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEE2NDQzQjk0ODgzMDYyNApSV1FrQm9OSXVVTmtpZy9Vdzl0WDJoeDFYTUp1djM0cUpTa3pFa2NwYnYzWjI3SHFyS1ZVdGgrOAo="
    CACHE STRING "Update-signing public key")
set(VELORIN_VERSION_SERVICE_URL "https://updates.velorin.invalid"
    CACHE STRING "Version notice service (scheme and host)")
set(VELORIN_PACKAGE_KIND "" CACHE STRING "Package kind reported to the update service (e.g. deb)")
