/* Imports one function from each stand-in DLL, so the import check has a program with
 * known bad imports (and one allowed api-ms-win-* set) to reject. Never run. */
int zv_fake_stdcxx(void);
int zv_fake_pthread(void);
int zv_fake_helper(void);
int zv_fake_apiset(void);

int main(void)
{
    return zv_fake_stdcxx() + zv_fake_pthread() + zv_fake_helper() + zv_fake_apiset();
}
